// The progress record's text (its key, its value, the value read back and
// the values that are refused) and the reader's properties.
#include "internal/producer/kafka/progress.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrel::kafka {
namespace {

// Pins the exact strings and property lists the progress functions produce, without creating a
// client or needing a broker. The first two tests share this identity: one writes a value and
// parses it back, the other feeds ParseProgress bad values under the same key. The last compares
// the whole property set derived for the reader.
constexpr std::string_view kIdentity = "0123456789abcdef0123456789abcdef";

TEST(ProgressRecord, KeyAndValueText) {
  EXPECT_EQ(ProgressKey("relay-1", kIdentity), "relay-1/0123456789abcdef0123456789abcdef");
  // The quotes in the id exercise escaping both ways: they are written as \" and must parse back
  // to plain quotes, or the id comparison in ParseProgress would refuse the value.
  const std::string value = ProgressValue("relay \"1\"", {std::string(kIdentity), 4096});
  EXPECT_EQ(value,
            "{\"transactional_id\":\"relay \\\"1\\\"\",\"buffer\":\"0123456789abcdef0123456789abcdef\",\"next\":4096}");
  Result<producer::Progress> back = ParseProgress("relay \"1\"", kIdentity, value);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->buffer, kIdentity);
  EXPECT_EQ(back->next, 4096);
}

TEST(ProgressRecord, ADamagedValueIsRefused) {
  struct Case {
    const char* value;
    const char* want;
  };
  // The cases follow the order of ParseProgress's checks: the JSON object, then the fields'
  // presence and types, then the match with the key. The -1 is a valid 64-bit integer and fails
  // only the range check, while "7" fails on its type.
  const Case cases[] = {
      {"", "not a JSON object"},
      {"{\"transactional_id\":\"relay-1\",\"buffer\":\"0123", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"transactional_id":"relay-1","buffer":"0123456789abcdef0123456789abcdef"})",
       R"(no "transactional_id" and "buffer" texts and "next" index)"},
      {R"({"transactional_id":"relay-1","buffer":"0123456789abcdef0123456789abcdef","next":-1})",
       R"(no "transactional_id" and "buffer" texts and "next" index)"},
      {R"({"transactional_id":"relay-1","buffer":"0123456789abcdef0123456789abcdef","next":"7"})",
       R"(no "transactional_id" and "buffer" texts and "next" index)"},
      {R"({"transactional_id":7,"buffer":"0123456789abcdef0123456789abcdef","next":7})",
       R"(no "transactional_id" and "buffer" texts and "next" index)"},
      {R"({"transactional_id":"relay-2","buffer":"0123456789abcdef0123456789abcdef","next":7})",
       "a record of relay-2/0123456789abcdef0123456789abcdef under the key "
       "relay-1/0123456789abcdef0123456789abcdef"},
      {R"({"transactional_id":"relay-1","buffer":"ffff","next":7})",
       "a record of relay-1/ffff under the key relay-1/0123456789abcdef0123456789abcdef"},
  };
  for (const Case& c : cases) {
    Result<producer::Progress> got = ParseProgress("relay-1", kIdentity, c.value);
    // Must be an ASSERT, since the next line reads the error; the first value accepted ends the
    // test.
    ASSERT_FALSE(got) << c.value;
    EXPECT_EQ(got.error().Text(), c.want) << c.value;
  }
}

TEST(ProgressReader, KeepsWhatAConsumerKnowsAndReadsCommittedRecords) {
  // The first five entries must survive; the seven from transactional.id on are producer-only and
  // must go.
  const Properties producer = {
      {"bootstrap.servers", "a:1,b:2"},
      {"client.id", "host-a"},
      {"security.protocol", "sasl_ssl"},
      {"sasl.password", "secret"},
      {"socket.timeout.ms", "30000"},
      {"transactional.id", "relay-1"},
      {"acks", "all"},
      {"enable.idempotence", "true"},
      {"linger.ms", "5"},
      {"message.timeout.ms", "40000"},
      {"compression.codec", "gzip"},
      {"queue.buffering.max.messages", "0"},
  };
  std::map<std::string, std::string> got;
  // A repeated name keeps its last value here, so the map checks neither order nor duplicates.
  for (const auto& [name, value] : ReaderProperties(producer)) got[name] = value;
  const std::map<std::string, std::string> want = {
      {"bootstrap.servers", "a:1,b:2"},  {"client.id", "host-a"},
      {"security.protocol", "sasl_ssl"}, {"sasl.password", "secret"},
      {"socket.timeout.ms", "30000"},    {"isolation.level", "read_committed"},
      {"enable.partition.eof", "true"},  {"enable.auto.commit", "false"},
      {"auto.offset.reset", "earliest"}, {"group.id", "kestreld-progress-reader"},
      {"fetch.wait.max.ms", "100"},
  };
  // Whole maps are compared, so a property leaking through fails as surely as a lost one: five
  // kept plus six added make eleven.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kestrel::kafka
