// Creation of the librdkafka producer with the start-up metadata check.
#include "internal/producer/kafka/client.h"

#include <charconv>
#include <cstring>
#include <string>

namespace kestrel::kafka {

// Builds a librdkafka configuration from properties, then makes a producer from it and proves the
// cluster reachable before handing it out. Handles own each object, so an early error return frees
// what was made so far.
Result<ConfHandle> BuildConf(const Properties& props) {
  ConfHandle conf(rd_kafka_conf_new());
  char errstr[512];
  for (const auto& [key, value] : props) {
    if (rd_kafka_conf_set(conf.get(), key.c_str(), value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      return Error(errstr);
    }
  }
  return conf;
}

Result<KafkaHandle> Connect(ConfHandle conf) {
  char value[32];
  size_t size = sizeof value;
  // Stays at 30 seconds if the property cannot be read or parsed.
  int timeoutMs = 30'000;
  if (rd_kafka_conf_get(conf.get(), "socket.timeout.ms", value, &size) ==
      RD_KAFKA_CONF_OK) {
    std::from_chars(value, value + std::strlen(value), timeoutMs);
  }
  char errstr[512];
  // rd_kafka_new owns the configuration only when it succeeds.
  KafkaHandle rk(rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr));
  if (!rk) return Error(errstr);
  (void)conf.release();

  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t err = rd_kafka_metadata(rk.get(), 1, nullptr, &md, timeoutMs);
  // On failure md is still null, and a null handle skips its deleter.
  MetadataHandle owned(md);
  if (err) return Error(rd_kafka_err2str(err));
  if (owned->broker_cnt == 0) return Error("the cluster listed no brokers");
  return rk;
}

}  // namespace kestrel::kafka
