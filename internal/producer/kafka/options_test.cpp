// The mapping from the producer's options to the librdkafka properties in
// force: every case is read back from a librdkafka configuration, so a
// property that librdkafka would refuse or rename fails here too.
#include "internal/producer/kafka/options.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/producer/kafka/client.h"

namespace kestrel::kafka {
namespace {

// The effective value of each property after building the configuration.
Result<std::map<std::string, std::string>> effective(const Options& o, const std::vector<std::string>& keys) {
  Result<ConfHandle> conf = BuildConf(ClientProperties(o, "host-a"));
  if (!conf) return conf.error();
  std::map<std::string, std::string> out;
  for (const std::string& k : keys) {
    char buf[512];
    size_t size = sizeof buf;
    if (rd_kafka_conf_get(conf->get(), k.c_str(), buf, &size) != RD_KAFKA_CONF_OK) {
      return Error("no property " + k);
    }
    out[k] = buf;
  }
  return out;
}

Options withBrokers(std::vector<std::string> brokers) {
  Options o;
  o.brokers = std::move(brokers);
  return o;
}

TEST(CompressionTable, ConfiguredNameSelectsCodec) {
  struct Case {
    const char* name;
    const char* codec;
  };
  const Case cases[] = {
      {"", "none"},         {"none", "none"}, {"gzip", "gzip"},
      {"snappy", "snappy"}, {"lzo", "lz4"},  // the protocol's codec 3
      {"lz4", "none"},                       // not a name of the table
      {"GZIP", "none"},     {"zstd", "none"},
  };
  for (const Case& c : cases) {
    Options o = withBrokers({"h1:9092"});
    o.compression = c.name;
    auto got = effective(o, {"compression.codec"});
    ASSERT_TRUE(got) << c.name << got.error().Text();
    EXPECT_EQ((*got)["compression.codec"], c.codec) << c.name;
  }
}

TEST(ClientProperties, OptionsMapToProperties) {
  struct Case {
    Options options;
    std::map<std::string, std::string> want;
  };
  const auto with = [](int16_t acks, int64_t lingerMs, std::vector<std::string> brokers = {"a:1"},
                       Properties client = {}) {
    Options o = withBrokers(std::move(brokers));
    o.acks = acks;
    o.lingerMs = lingerMs;
    o.client = std::move(client);
    return o;
  };
  const auto transactional = [&](int64_t lingerMs) {
    Options o = with(-1, lingerMs);
    o.transactionalId = "relay-1";
    return o;
  };
  const Case cases[] = {
      {with(-1, 0, {"a:1", "b:2"}),
       {{"bootstrap.servers", "a:1,b:2"},
        {"acks", "-1"},
        {"linger.ms", "0"},
        {"message.timeout.ms", "40000"},
        {"client.id", "host-a"}}},
      {with(1, 25, {"a:1", "b:2"}),
       {{"bootstrap.servers", "a:1,b:2"},
        {"acks", "1"},
        {"linger.ms", "25"},
        {"sticky.partitioning.linger.ms", "50"},
        {"message.timeout.ms", "40025"}}},
      // A negative interval waits not at all; acks 0 or 1 turns idempotence
      // off (librdkafka requires acks=all for it).
      {with(0, -5), {{"acks", "0"}, {"linger.ms", "0"}, {"enable.idempotence", "false"}}},
      {with(1, 0), {{"acks", "1"}, {"enable.idempotence", "false"}}},
      // By default: every in-sync replica, idempotent, retries bounded by
      // the record's life rather than by a count.
      {withBrokers({"a:1"}),
       {{"acks", "-1"},
        {"linger.ms", "0"},
        {"message.send.max.retries", "2147483647"},
        {"retry.backoff.ms", "100"},
        {"request.timeout.ms", "10000"},
        {"message.max.bytes", "1000000"},
        {"topic.metadata.refresh.interval.ms", "600000"},
        {"topic.metadata.refresh.sparse", "false"},
        {"socket.timeout.ms", "30000"},
        {"socket.connection.setup.timeout.ms", "30000"},
        {"max.in.flight.requests.per.connection", "5"},
        {"partitioner", "consistent_random"},
        {"sticky.partitioning.linger.ms", "10"},
        {"queue.buffering.max.messages", "0"},
        {"api.version.request", "true"},
        {"enable.idempotence", "true"}}},
      // A transactional id: idempotent, all replicas, a record's life within
      // the transaction's.
      {transactional(25),
       {{"transactional.id", "relay-1"},
        {"enable.idempotence", "true"},
        {"acks", "-1"},
        {"transaction.timeout.ms", "60000"},
        {"message.timeout.ms", "40025"}}},
      {transactional(30'000), {{"transaction.timeout.ms", "60000"}, {"message.timeout.ms", "60000"}}},
      // Raw properties come last and win.
      {with(-1, 0, {"a:1"},
            {{"message.timeout.ms", "500"},
             {"enable.idempotence", "false"},
             {"client.id", "other"},
             {"security.protocol", "ssl"},
             {"message.send.max.retries", "3"}}),
       {{"message.timeout.ms", "500"},
        {"enable.idempotence", "false"},
        {"client.id", "other"},
        {"security.protocol", "ssl"},
        {"message.send.max.retries", "3"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> keys;
    for (const auto& kv : c.want) keys.push_back(kv.first);
    auto got = effective(c.options, keys);
    ASSERT_TRUE(got) << got.error().Text();
    for (const auto& [k, v] : c.want) EXPECT_EQ((*got)[k], v) << k << " with acks " << c.options.acks;
  }
}

TEST(ClientProperties, AnUnknownRawPropertyIsLibrdkafkasRefusal) {
  Options o = withBrokers({"a:1"});
  o.client = {{"no.such.property", "1"}};
  auto got = effective(o, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "No such configuration property: \"no.such.property\"");
}

}  // namespace
}  // namespace kestrel::kafka
