// The mapping from configuration to the librdkafka properties in force:
// every case is read back from a librdkafka configuration, so a property
// that librdkafka would refuse or rename fails here too.
#include "internal/producer/kafka/options.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/producer/kafka/client.h"
#include "internal/producer/kafka/test_support.h"

namespace kestrel::kafka {
namespace {

// The effective value of each property after building the configuration.
Result<std::map<std::string, std::string>> effective(const std::string& yaml,
                                                      const std::vector<std::string>& keys) {
  Result<Options> o = ReadOptions(testing::SettingsFromYaml(yaml), "host-a");
  if (!o) return o.error();
  Result<Properties> props = ClientProperties(*o);
  if (!props) return props.error();
  Result<ConfHandle> conf = BuildConf(*props);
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

const std::string kBrokers = "kafka:\n  brokers: \"h1:9092\"\n";

TEST(CompressionTable, ConfiguredNameSelectsCodec) {
  struct Case { const char* yaml; const char* codec; };
  const Case cases[] = {
      {"", "none"},
      {"  compression_codec: \"\"\n", "none"},
      {"  compression_codec: none\n", "none"},
      {"  compression_codec: gzip\n", "gzip"},
      {"  compression_codec: snappy\n", "snappy"},
      {"  compression_codec: lzo\n", "lz4"},   // the protocol's codec 3
      {"  compression_codec: lz4\n", "none"},  // not a name of the table
      {"  compression_codec: GZIP\n", "none"},
      {"  compression_codec: zstd\n", "none"},
  };
  for (const Case& c : cases) {
    auto got = effective(kBrokers + c.yaml, {"compression.codec"});
    ASSERT_TRUE(got) << c.yaml << got.error().Text();
    EXPECT_EQ((*got)["compression.codec"], c.codec) << c.yaml;
  }
}

TEST(ClientProperties, SettingsMapToProperties) {
  struct Case {
    const char* yaml;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"kafka:\n  brokers: \"a:1 b:2\"\n  acks: -1\n  queue_buffering_max_ms: 0\n",
       {{"bootstrap.servers", "a:1,b:2"}, {"acks", "-1"}, {"linger.ms", "0"},
        {"message.timeout.ms", "40000"}, {"client.id", "host-a"}}},
      {"kafka:\n  brokers: [\"a:1\", \"b:2\"]\n  acks: 1\n  queue_buffering_max_ms: 25\n",
       {{"bootstrap.servers", "a:1,b:2"}, {"acks", "1"}, {"linger.ms", "25"},
        {"sticky.partitioning.linger.ms", "50"}, {"message.timeout.ms", "40025"}}},
      // A negative interval waits not at all; acks 0 or 1 turns idempotence
      // off (librdkafka requires acks=all for it).
      {"kafka:\n  brokers: a:1\n  acks: 0\n  queue_buffering_max_ms: -5\n",
       {{"acks", "0"}, {"linger.ms", "0"}, {"enable.idempotence", "false"}}},
      {"kafka:\n  brokers: a:1\n  acks: 1\n", {{"acks", "1"}, {"enable.idempotence", "false"}}},
      // librdkafka's word for -1, and the quoted numbers.
      {"kafka:\n  brokers: a:1\n  acks: all\n", {{"acks", "-1"}, {"enable.idempotence", "true"}}},
      {"kafka:\n  brokers: a:1\n  acks: \"-1\"\n", {{"acks", "-1"}, {"enable.idempotence", "true"}}},
      {"kafka:\n  brokers: a:1\n  acks: \"1\"\n", {{"acks", "1"}, {"enable.idempotence", "false"}}},
      // Without kafka.acks: every in-sync replica, idempotent, retries
      // bounded by the record's life rather than by a count.
      {"kafka:\n  brokers: a:1\n",
       {{"acks", "-1"}, {"linger.ms", "0"}, {"message.send.max.retries", "2147483647"},
        {"retry.backoff.ms", "100"}, {"request.timeout.ms", "10000"},
        {"message.max.bytes", "1000000"}, {"topic.metadata.refresh.interval.ms", "600000"},
        {"topic.metadata.refresh.sparse", "false"}, {"socket.timeout.ms", "30000"},
        {"socket.connection.setup.timeout.ms", "30000"},
        {"max.in.flight.requests.per.connection", "5"}, {"partitioner", "consistent_random"},
        {"sticky.partitioning.linger.ms", "10"}, {"queue.buffering.max.messages", "0"},
        {"api.version.request", "true"},
        {"enable.idempotence", "true"}}},
      // Raw properties come last and win, whatever their scalar kind.
      {"kafka:\n  brokers: a:1\n  client:\n    message.timeout.ms: 500\n"
       "    enable.idempotence: false\n    client.id: other\n    security.protocol: ssl\n"
       "    message.send.max.retries: 3\n",
       {{"message.timeout.ms", "500"}, {"enable.idempotence", "false"}, {"client.id", "other"},
        {"security.protocol", "ssl"}, {"message.send.max.retries", "3"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> keys;
    for (const auto& kv : c.want) keys.push_back(kv.first);
    auto got = effective(c.yaml, keys);
    ASSERT_TRUE(got) << c.yaml << got.error().Text();
    for (const auto& [k, v] : c.want) EXPECT_EQ((*got)[k], v) << k << " in\n" << c.yaml;
  }
}

TEST(ClientProperties, RefusedConfigurations) {
  struct Case { const char* yaml; const char* error; };
  const Case cases[] = {
      {"kafka:\n  topic: t\n", "no Kafka brokers listed in kafka.brokers"},
      {"kafka:\n  brokers: \"a:1,b:2\"\n", "invalid broker address \"a:1,b:2\""},
      {"kafka:\n  brokers: a:1\n  client: [x]\n", "kafka.client: must be a map of librdkafka properties"},
      {"kafka:\n  brokers: a:1\n  client:\n    acks: [1]\n", "kafka.client.acks: not a scalar"},
      {"kafka:\n  brokers: a:1\n  client:\n    no.such.property: 1\n",
       "No such configuration property: \"no.such.property\""},
      {"kafka:\n  brokers: a:1\n  acks: 2\n",
       "kafka.acks: must be -1 or all (all in-sync replicas), 1 (the leader) or 0 (no answer), got 2"},
      {"kafka:\n  brokers: a:1\n  acks: 65535\n",
       "kafka.acks: must be -1 or all (all in-sync replicas), 1 (the leader) or 0 (no answer), got 65535"},
      // A word other than "all" is no acks level: refused, not read as 0.
      {"kafka:\n  brokers: a:1\n  acks: leader\n",
       "kafka.acks: must be -1 or all (all in-sync replicas), 1 (the leader) or 0 (no answer), got \"leader\""},
      {"kafka:\n  brokers: a:1\n  acks: 1.5\n",
       "kafka.acks: must be -1 or all (all in-sync replicas), 1 (the leader) or 0 (no answer), got a value that is not a number"},
  };
  for (const Case& c : cases) {
    auto got = effective(c.yaml, {});
    ASSERT_FALSE(got) << c.yaml;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

// Only -1 goes without a warning; the others say what a broker failure
// costs and that retries are no longer idempotent.
TEST(AcksWarning, EveryAcksButAllWarns) {
  struct Case { const char* yaml; const char* says; };
  const Case cases[] = {
      {"kafka:\n  brokers: a:1\n", nullptr},
      {"kafka:\n  brokers: a:1\n  acks: -1\n", nullptr},
      {"kafka:\n  brokers: a:1\n  acks: 1\n", "only the leader has them"},
      {"kafka:\n  brokers: a:1\n  acks: 0\n", "nothing waits for a broker's answer"},
  };
  for (const Case& c : cases) {
    Result<Options> o = ReadOptions(testing::SettingsFromYaml(c.yaml), "host-a");
    ASSERT_TRUE(o) << c.yaml;
    const std::optional<std::string> warning = AcksWarning(*o);
    if (c.says == nullptr) {
      EXPECT_FALSE(warning) << c.yaml;
      continue;
    }
    ASSERT_TRUE(warning) << c.yaml;
    EXPECT_NE(warning->find(c.says), std::string::npos) << *warning;
    EXPECT_NE(warning->find("may lose events already answered 200"), std::string::npos) << *warning;
    EXPECT_NE(warning->find("not idempotent"), std::string::npos) << *warning;
  }
}

}  // namespace
}  // namespace kestrel::kafka
