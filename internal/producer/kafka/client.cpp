// Creation of the librdkafka producer with the start-up metadata check.
#include "internal/producer/kafka/client.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace kestrel::kafka {
namespace {

using Clock = std::chrono::steady_clock;

// One wait for a usable broker, after which the client's events are served:
// how late a refusal of the credentials ends the start.
constexpr std::chrono::milliseconds kBrokerSlice{100};

}  // namespace

void StartErrors::Note(rd_kafka_resp_err_t err, std::string_view reason) {
  sys::MutexLock lock(mu_);
  // The final error is the start's error: what follows it (the other
  // brokers' failures, "all brokers down") would only hide its cause.
  if (final_) return;
  const bool summary = err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN;
  if (summary && !last_.empty() && !lastIsSummary_) return;
  last_ = reason;
  lastIsSummary_ = summary;
  final_ = err == RD_KAFKA_RESP_ERR__AUTHENTICATION || err == RD_KAFKA_RESP_ERR__FATAL;
}

std::string StartErrors::Last() const {
  sys::MutexLock lock(mu_);
  return last_;
}

bool StartErrors::Final() const {
  sys::MutexLock lock(mu_);
  return final_;
}

Result<ConfHandle> BuildConf(const Properties& props) {
  ConfHandle conf(rd_kafka_conf_new());
  char errstr[512];
  for (const auto& [key, value] : props) {
    if (rd_kafka_conf_set(conf.get(), key.c_str(), value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      return Error(errstr);
    }
  }
  return conf;
}

Result<KafkaHandle> Connect(ConfHandle conf, const StartErrors* errors) {
  char value[32];
  size_t size = sizeof value;
  int timeoutMs = 30'000;
  if (rd_kafka_conf_get(conf.get(), "socket.timeout.ms", value, &size) == RD_KAFKA_CONF_OK) {
    std::from_chars(value, value + std::strlen(value), timeoutMs);
  }
  char errstr[512];
  // rd_kafka_new owns the configuration only when it succeeds.
  KafkaHandle rk(rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr));
  if (!rk) return Error(errstr);
  (void)conf.release();

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(timeoutMs);
  // Until a broker is usable, the metadata request waits in slices (it
  // fails with a transport error when none was usable in time). Once one
  // was (a request went out and timed out), the rest of the wait is one
  // piece: an answer slower than a slice must not be cut off and asked again.
  bool requestSent = false;
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto wait = std::max(std::chrono::milliseconds(0), requestSent ? left : std::min(left, kBrokerSlice));
    err = rd_kafka_metadata(rk.get(), 1, nullptr, &md, static_cast<int>(wait.count()));
    if (err != RD_KAFKA_RESP_ERR__TRANSPORT && err != RD_KAFKA_RESP_ERR__TIMED_OUT) break;
    rd_kafka_poll(rk.get(), 0);  // the error callback, on this thread
    if (errors && errors->Final()) {
      char took[64];
      std::snprintf(took, sizeof took, " (the start gave up after %.1f s)",
                    std::chrono::duration<double>(Clock::now() - start).count());
      return Error(errors->Last() + took);
    }
    if (Clock::now() >= deadline) break;
    if (err == RD_KAFKA_RESP_ERR__TIMED_OUT) requestSent = true;
  }
  MetadataHandle owned(md);
  if (err) {
    std::string text = rd_kafka_err2str(err);
    if (errors) {
      if (const std::string last = errors->Last(); !last.empty()) text += "; the client's last error: " + last;
    }
    return Error(std::move(text), err);
  }
  if (owned->broker_cnt == 0) return Error("the cluster listed no brokers");
  return rk;
}

}  // namespace kestrel::kafka
