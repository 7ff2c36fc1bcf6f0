// The section readers: what each makes of its keys (defaults, values given)
// and the values it refuses, with the message start-up stops with.
#include <gtest/gtest.h>

#include <chrono>

#include "cmd/kestreld/settings/failover.h"
#include "cmd/kestreld/settings/metrics.h"
#include "cmd/kestreld/settings/test_support.h"
#include "kit/sys/cpus.h"

namespace kestrel::kestreld::settings {
namespace {

using namespace std::chrono_literals;
using testing::FromYaml;
using testing::Lines;
using testing::LineStarting;

// The message start-up stops with, or "".
std::string stop(const Reader& r) {
  // An empty result means that no finding stops start-up. Warnings may still be present, so tests
  // that care about them read Lines or LineStarting as well.
  const Finding* f = FirstStop(r.Findings());
  return f ? f->startup : "";
}

// Two readers cover the two halves: one section with none of the tested keys, then one that sets
// them. Any key left out of the second YAML must still come out as its default.
TEST(General, AbsentKeysTakeTheDefaultsAndGivenOnesAreRead) {
  // bind_port is only a filler here. It makes general a real mapping, so what is tested is keys
  // that are absent from a section that exists.
  Reader none(FromYaml("general:\n  bind_port: 1\n"));
  const General defaults = ReadGeneral(none);
  EXPECT_EQ(stop(none), "");
  // Binary megabytes: 8u << 20 is 8 * 1048576 = 8388608 bytes.
  EXPECT_EQ(defaults.http.maxBodyBytes, 8u << 20);
  EXPECT_EQ(defaults.http.readTimeout, 30s);
  EXPECT_EQ(defaults.http.idleTimeout, 75s);
  EXPECT_EQ(defaults.http.writeTimeout, 30s);
  EXPECT_EQ(defaults.http.maxConnections, 10000u);
  EXPECT_EQ(defaults.http.ioThreads, sys::UsableCpus());
  // A loop per CPU of the mask keeps its CPU; under a quota they roam.
  EXPECT_EQ(defaults.http.loopCpus, sys::UsableCpus() == static_cast<int>(sys::AffinityCpus().size())
                                        ? sys::AffinityCpus()
                                        : std::vector<int>{});
  EXPECT_EQ(defaults.push.maxBatchEvents, 10000u);
  EXPECT_EQ(defaults.push.eventAge, 10h);
  EXPECT_EQ(defaults.bindAddress, "localhost");
  EXPECT_EQ(defaults.unreadyGrace, kDefaultUnreadyGrace);

  // Keys are read without regard to case.
  Reader r(
      FromYaml("General:\n  Max_Body_Bytes: 1000\n  read_timeout: 2s\n  idle_timeout: 1m30s\n"
               "  write_timeout: 1ms\n  max_connections: 50\n  max_batch_events: 7\n  io_threads: 3\n"));
  // The section name and the first key are written with capitals in the YAML above and must land
  // in the same fields as the lower-case spelling.
  const General given = ReadGeneral(r);
  EXPECT_EQ(stop(r), "");
  EXPECT_EQ(given.http.maxBodyBytes, 1000u);
  // One key feeds two components: general.max_body_bytes sets both the listener's limit and the
  // push handler's. A change that reads it for only one of them would let the two limits differ.
  EXPECT_EQ(given.push.maxBodyBytes, 1000u);
  EXPECT_EQ(given.http.readTimeout, 2s);
  // Compound spans add up: 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(given.http.idleTimeout, 90s);
  // 1ms is the least span these timeouts accept, so this case sits exactly on the bound.
  EXPECT_EQ(given.http.writeTimeout, 1ms);
  EXPECT_EQ(given.http.maxConnections, 50u);
  EXPECT_EQ(given.http.ioThreads, 3);
  // Given a thread count, loops are tied to CPUs only when the count equals the size of the
  // affinity mask. With io_threads 3, a mask of 3 CPUs yields those CPUs, and a mask of 8 yields
  // an empty list. The expectation is computed because it depends on the machine running the test.
  EXPECT_EQ(given.http.loopCpus, sys::AffinityCpus().size() == 3 ? sys::AffinityCpus() : std::vector<int>{});
  EXPECT_EQ(given.push.maxBatchEvents, 7u);
  // The second YAML sets no port, so this is the default. It is held as text, not as a number.
  EXPECT_EQ(given.bindPort, "5566");
}

// Each message must name the full key and quote the value just as the file wrote it, so "8MB" and
// "10 s" come back unparsed. A number with a size suffix, a bare number for a span and a space
// before the unit are all refused.
TEST(General, UnusableLimitsStopStartUpWithTheKeyAndValue) {
  const struct {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"max_body_bytes: 0", "general.max_body_bytes must be a positive number of bytes, not \"0\""},
      {"max_body_bytes: 8MB", "general.max_body_bytes must be a positive number of bytes, not \"8MB\""},
      {"max_body_bytes: -5", "general.max_body_bytes must be a positive number of bytes, not \"-5\""},
      {"read_timeout: 30",
       "general.read_timeout must be a span of at least 1ms, written with its unit (30s, 2m), not \"30\""},
      {"idle_timeout: -1s",
       "general.idle_timeout must be a span of at least 1ms, written with its unit (30s, 2m), not \"-1s\""},
      {"write_timeout: 10 s",
       "general.write_timeout must be a span of at least 1ms, written with its unit (30s, 2m), not \"10 s\""},
      {"max_connections: 0", "general.max_connections must be a positive number of connections, not \"0\""},
      {"max_connections: many", "general.max_connections must be a positive number of connections, not \"many\""},
      {"io_threads: 0", "general.io_threads must be a positive number of threads, not \"0\""},
      {"max_batch_events: 0", "general.max_batch_events must be a positive number of events, not \"0\""},
      // Only the first of the listener's limits is told.
      {"max_body_bytes: 0\n  read_timeout: 30", "general.max_body_bytes must be a positive number of bytes, not \"0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The case text is put after a two-space indent. A case with two keys must therefore carry its
    // own newline and two spaces, or the second key would fall outside the general section.
    Reader r(FromYaml(std::string("general:\n  ") + c.yaml));
    (void)ReadGeneral(r);
    EXPECT_EQ(stop(r), c.error);
    // The whole list is compared, not only the first stop, so a second finding fails the case.
    // That is what proves the last case, with two bad limits, yields a single error. The finding's
    // key is just "general", because its text already names the full key.
    EXPECT_EQ(Lines(r.Findings()),
              std::vector<std::string>{std::string("error: general: ") + c.error + " => " + c.error});
  }
}

// Unlike the listener's timeouts, this span may be zero, which means no wait at all. A bare 0
// passes since zero needs no unit, while a bare 5 is refused.
TEST(General, UnreadyGraceIsTheDefaultAGivenSpanOrRefused) {
  const struct {
    const char* yaml;
    std::chrono::nanoseconds grace;  // -1: refused
  } cases[] = {
      {"bind_port: 1", kDefaultUnreadyGrace},
      {"unready_grace: 0s", 0s},
      {"unready_grace: 0", 0s},
      {"unready_grace: 12s", 12s},
      {"unready_grace: 1500ms", 1500ms},
      {"unready_grace: -1s", -1ns},
      {"unready_grace: 5", -1ns},  // nanoseconds: a unit forgotten
      {"unready_grace: soon", -1ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Reader r(FromYaml(std::string("general:\n  ") + c.yaml));
    const General g = ReadGeneral(r);
    // A negative value can mark refusal because no negative grace is ever accepted. The field is
    // in nanoseconds, so 1500ms and 12s convert to it without loss.
    if (c.grace < 0ns) {
      // rfind with position 0 can only match at the start, so this is a prefix test. The end of
      // the message is left open, and a mismatch prints the whole of it.
      EXPECT_EQ(stop(r).rfind("general.unready_grace must be a span of 0s or more, written with its unit", 0), 0u)
          << stop(r);
    } else {
      EXPECT_EQ(stop(r), "");
      EXPECT_EQ(g.unreadyGrace, c.grace);
    }
  }
}

// Only a real YAML boolean false turns the routes off. The text "false" and the plain word no are
// not booleans, so the routes stay on and a warning tells the operator that the key had no effect.
TEST(General, DebugRoutesAreOnUnlessSetToFalse) {
  const struct {
    const char* yaml;
    bool on;
    bool warned;  // not a boolean
  } cases[] = {
      {"bind_port: 1", true, false},         {"debug_routes: true", true, false},
      {"debug_routes: false", false, false}, {"debug_routes: \"false\"", false, true},
      {"debug_routes: no", false, true},  // plain text: not a true value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Reader r(FromYaml(std::string("general:\n  ") + c.yaml));
    EXPECT_EQ(ReadGeneral(r).debugRoutes, c.on);
    // LineStarting returns a line only when exactly one matches, so a case marked as warned also
    // shows that the warning is not given twice.
    EXPECT_EQ(!LineStarting(r.Findings(), "warning: general.debug_routes: is not true or false").empty(), c.warned);
  }
}

// A bad level or target never stops start-up: it falls back and warns. An absent key falls back
// silently, but an empty string counts as a given value and is warned of. Matching is by exact
// spelling, so both "warn" and "Debug" act as info.
TEST(General, TheLogLevelIsComparedExactlyAndAnyOtherActsAsInfo) {
  const struct {
    const char* yaml;
    logger::Level level;
    bool toFile;
    const char* warning;  // "": none
  } cases[] = {
      {"log_level: error", logger::Level::kError, false, ""},
      {"log_level: warning", logger::Level::kWarn, false, ""},
      {"log_level: info", logger::Level::kInfo, false, ""},
      {"log_level: debug", logger::Level::kDebug, false, ""},
      {"bind_port: 1", logger::Level::kInfo, false, ""},
      {"log_level: \"\"", logger::Level::kInfo, false,
       "warning: general.log_level: \"\" is not error, warning, info or debug: it acts as info"},
      {"log_level: warn", logger::Level::kInfo, false,
       "warning: general.log_level: \"warn\" is not error, warning, info or debug: it acts as info"},
      {"log_level: Debug", logger::Level::kInfo, false,
       "warning: general.log_level: \"Debug\" is not error, warning, info or debug: it acts as info"},
      {"log_level: verbose", logger::Level::kInfo, false,
       "warning: general.log_level: \"verbose\" is not error, warning, info or debug: it acts as info"},
      {"log_target: file\n  log_file: /x.log", logger::Level::kInfo, true, ""},
      {"log_target: syslog", logger::Level::kInfo, false,
       "warning: general.log_target: \"syslog\" is not file, stdout or rsyslog: the log goes to standard output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Reader r(FromYaml(std::string("general:\n  ") + c.yaml));
    const General g = ReadGeneral(r);
    EXPECT_EQ(g.log.maxLevel, c.level);
    EXPECT_EQ(g.log.toFile, c.toFile);
    std::vector<std::string> warnings;
    for (const std::string& line : Lines(r.Findings())) {
      // The filter keeps findings on the log keys alone, so one about another key of the section
      // cannot fail a case. The shared prefix covers both log_level and log_target.
      if (line.find("general.log_") != std::string::npos) warnings.push_back(line);
    }
    // The first character decides: an empty string means that no log warning may appear at all.
    // Otherwise there must be exactly one, equal to the last character.
    EXPECT_EQ(warnings, *c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
  }
}

// The interval is read whatever the policy is, and stays at 1s when not given, even for none and
// always, which do not need it. Policy names are matched with regard to case, so "Always" is
// refused.
TEST(Buffer, SyncPolicies) {
  const struct {
    const char* yaml;
    buffer::SyncPolicy policy;
    std::chrono::nanoseconds interval;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"buffer: {filepath: /q}", buffer::SyncPolicy::kNone, 1s, nullptr},
      {"buffer: {sync: none}", buffer::SyncPolicy::kNone, 1s, nullptr},
      {"buffer: {sync: interval, sync_interval: 250ms}", buffer::SyncPolicy::kInterval, 250ms, nullptr},
      {"buffer: {sync: always}", buffer::SyncPolicy::kAlways, 1s, nullptr},
      {"buffer: {sync: Always}", {}, {}, "buffer.sync must be none, interval or always, not \"Always\""},
      {"buffer: {sync: fsync}", {}, {}, "buffer.sync must be none, interval or always, not \"fsync\""},
      {"buffer: {sync: interval, sync_interval: 1000}",
       {},
       {},
       "buffer.sync_interval must be a span of at least 1ms, written with its unit (1s, 200ms), not \"1000\""},
      {"buffer: {sync: interval, sync_interval: 0s}", {}, {}, "buffer.sync_interval must be a span"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Reader plain(FromYaml(c.yaml));
    const Buffer b = ReadBuffer(plain);
    if (c.error != nullptr) {
      // The test looks for the sync error by its beginning instead of using stop(). These sections
      // leave out subscriber_concurrency, which is an error of its own, so the first stop or the
      // full list could be about that key.
      EXPECT_EQ(LineStarting(plain.Findings(), std::string("error: buffer: ") + c.error).empty(), false)
          << ::testing::PrintToString(Lines(plain.Findings()));
      // After a refusal the policy and interval are not looked at. The empty braces in those cases
      // only fill the columns.
      continue;
    }
    EXPECT_EQ(b.sync.policy, c.policy);
    EXPECT_EQ(b.sync.interval, c.interval);
    // The prefix ends at "buffer.sync", so it covers errors on sync_interval too.
    EXPECT_EQ(LineStarting(plain.Findings(), "error: buffer: buffer.sync"), "");
  }
}

// A count is read as the getters read it (cut, or 0 for text); start-up
// and the check refuse it below 1, absent, or not written as an integer.
TEST(Reader, CountsAreRefusedBelowTheirLeastOrNotWrittenAsIntegers) {
  // Quoting does not matter for a count, and 4.0 passes as a whole number. For 4.5 the value read
  // is 4, which would meet the minimum, so the refusal has to come from how the value is written
  // and not from its range.
  const struct {
    const char* value;  // "": absent
    int32_t read;
    const char* line;  // the check's finding, with start-up's message when it stops
  } cases[] = {
      {"4", 4, ""},
      {"4.0", 4, ""},
      {"\"4\"", 4, ""},
      {"", 0,
       "error: buffer.subscriber_concurrency: is not set; it must be at least 1: the Kafka sends in flight at once"
       " => buffer.subscriber_concurrency must be at least 1, got 0"},
      {"0", 0,
       "error: buffer.subscriber_concurrency: must be at least 1 (is 0): the Kafka sends in flight at once"
       " => buffer.subscriber_concurrency must be at least 1, got 0"},
      {"-2", -2,
       "error: buffer.subscriber_concurrency: must be at least 1 (is -2): the Kafka sends in flight at once"
       " => buffer.subscriber_concurrency must be at least 1, got -2"},
      {"many", 0,
       "error: buffer.subscriber_concurrency: must be an integer => buffer.subscriber_concurrency must be at least 1, "
       "got 0"},
      {"4.5", 4,  // refused rather than cut to 4
       "error: buffer.subscriber_concurrency: must be an integer => buffer.subscriber_concurrency must be an integer, "
       "got \"4.5\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The path and the soft limit are given so that subscriber_concurrency is the only key left to
    // complain about, which the comparison of the full list below needs. For the absent case the
    // whole line is left out, since a key with an empty value would be a different input.
    Reader r(FromYaml(std::string("buffer:\n  filepath: /b\n  items_soft_limit: 5\n") +
                      (*c.value ? std::string("  subscriber_concurrency: ") + c.value + "\n" : "")));
    // The count is still returned when it is refused. Callers must look at the findings before
    // using it, as -2 and 0 come through unchanged.
    EXPECT_EQ(ReadBuffer(r).sendsInFlight, c.read);
    EXPECT_EQ(Lines(r.Findings()), *c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
}

// Two fields are enough for the key_field cases: ab is a long and ah a string, and both may serve
// as the key. The name zz is missing on purpose.
constexpr std::string_view kSchema = R"({"type": "record", "name": "E", "fields": [
  {"name": "ab", "type": "long"}, {"name": "ah", "type": "string"}]})";

// Schema ids run from 0 to 2147483647, the largest signed 32-bit value, and one more is refused.
// They must be YAML integers: "7" in quotes is refused here, although the buffer's counts accept a
// quoted number. The id is required only with the registry format.
TEST(Kafka, TheRecordsShapeWithTheErrorsStartUpStopsWith) {
  const struct {
    const char* yaml;
    const char* error;  // "": made
    size_t frame;
    bool keyed;
  } cases[] = {
      {"topic: t", "", 0, false},
      {"value_format: avro", "", 0, false},
      {"value_format: registry, schema_id: 7", "", record::kFrameBytes, false},
      {"value_format: registry, schema_id: 0", "", record::kFrameBytes, false},
      {"value_format: registry, schema_id: 2147483647, key_field: ah", "", record::kFrameBytes, true},
      {"key_field: ab", "", 0, true},
      {"value_format: registry", "kafka.schema_id: must be", 0, false},
      {"value_format: registry, schema_id: \"7\"", "kafka.schema_id: must be", 0, false},
      {"value_format: registry, schema_id: -1", "kafka.schema_id: -1 is outside", 0, false},
      {"value_format: registry, schema_id: 2147483648", "kafka.schema_id: 2147483648 is outside", 0, false},
      {"value_format: json", "kafka.value_format: \"json\" is not", 0, false},
      {"key_field: zz", "kafka.key_field: the schema's record has no field \"zz\"", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The mock driver is used because its producer settings are not judged. Without it, the
    // missing brokers would stop start-up before the shape's own errors could be seen.
    Reader r(FromYaml(std::string("kafka: {driver: mock, ") + c.yaml + "}"));
    const Kafka k = ReadKafka(r, false);
    Result<record::Shape> s = MakeShape(k.shape, kSchema);
    // Errors come from two stages: ReadKafka may already have refused a value, and MakeShape may
    // fail when it meets the schema. The reader's message wins when there is one, and the shape's
    // error is read only when the shape was not made.
    const std::string error = !stop(r).empty() ? stop(r) : s ? "" : s.error().Text();
    if (*c.error) {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
      continue;
    }
    ASSERT_EQ(error, "");
    // Only the registry format puts a frame before the value, of kFrameBytes bytes. Plain Avro has
    // a frame size of 0, and a key field does not change either.
    EXPECT_EQ(s->FrameSize(), c.frame);
    EXPECT_EQ(s->Keyed(), c.keyed);
  }
}

TEST(Kafka, TheProducersOptionsAsGiven) {
  Reader r(
      FromYaml("general: {log_level: debug}\nkafka:\n  topic: t\n  brokers: \"a:1 b:2\"\n  acks: all\n"
               "  compression_codec: gzip\n  queue_buffering_max_ms: 25\n"
               "  client:\n    message.timeout.ms: 500\n    enable.idempotence: false\n    security.protocol: ssl\n"
               "  headers: {source: kestrel, env: '1'}\n"));
  const Kafka k = ReadKafka(r, true);
  EXPECT_EQ(stop(r), "");
  EXPECT_FALSE(k.mockDriver);
  EXPECT_EQ(k.topic, "t");
  EXPECT_TRUE(k.producer.debug);
  // The word all is stored as -1, the number Kafka's protocol uses for an answer from all in-sync
  // replicas.
  EXPECT_EQ(k.producer.acks, -1);
  EXPECT_EQ(k.producer.compression, "gzip");
  EXPECT_EQ(k.producer.lingerMs, 25);
  // Brokers are separated by spaces. A comma does not split them: "a:1,b:2" is taken as one
  // address and refused in the next test.
  EXPECT_EQ(k.producer.brokers, (std::vector<std::string>{"a:1", "b:2"}));
  // Property values reach the producer as text, so 500 becomes "500" and the boolean false becomes
  // "false". Names containing dots stay single keys and are not split into nested ones.
  EXPECT_EQ(k.producer.client,
            (kafka::Properties{
                {"message.timeout.ms", "500"}, {"enable.idempotence", "false"}, {"security.protocol", "ssl"}}));
  // Header values are stricter than client properties: env is quoted in the YAML because a bare 1
  // is refused.
  EXPECT_EQ(k.producer.headers, (kafka::Properties{{"source", "kestrel"}, {"env", "1"}}));
  EXPECT_FALSE(k.acksWarning);
}

// Each message carries the prefix of a failed producer, although the reader finds the fault. The
// cases after the first two repeat a topic and a broker, since the lack of either is an error in
// itself and would hide the one being tested.
TEST(Kafka, RefusedValuesStopStartUpAsTheProducerWouldFail) {
  const std::string failed = "kafka: creating a new producer failed: ";
  const std::string acks =
      "kafka.acks: must be -1 or all (all in-sync replicas), 1 (the leader) or 0 (no answer), got ";
  const struct {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"topic: t", failed + "no Kafka brokers listed in kafka.brokers"},
      {"brokers: a:1", failed + "kafka.topic is empty: records need a topic"},
      {"topic: t\n  brokers: \"a:1,b:2\"", failed + "invalid broker address \"a:1,b:2\""},
      {"topic: t\n  brokers: a:1\n  client: [x]", failed + "kafka.client: must be a map of librdkafka properties"},
      {"topic: t\n  brokers: a:1\n  client:\n    acks: [1]", failed + "kafka.client.acks: not a scalar"},
      {"topic: t\n  brokers: a:1\n  client:\n    no.such.property: 1",
       failed + "No such configuration property: \"no.such.property\""},
      {"topic: t\n  brokers: a:1\n  headers: [x]",
       failed + "kafka.headers: must be a map of header names to text values"},
      {"topic: t\n  brokers: a:1\n  headers: {'': x}", failed + "kafka.headers: a header name is empty"},
      {"topic: t\n  brokers: a:1\n  headers: {n: 1}",
       failed + "kafka.headers.n: must be text (quote a number or a bool)"},
      {"topic: t\n  brokers: a:1\n  acks: 2", failed + acks + "2"},
      {"topic: t\n  brokers: a:1\n  acks: 65535", failed + acks + "65535"},
      // A word other than "all" is no acks level: refused, not read as 0.
      {"topic: t\n  brokers: a:1\n  acks: leader", failed + acks + "\"leader\""},
      {"topic: t\n  brokers: a:1\n  acks: 1.5", failed + acks + "a value that is not a number"},
      // The mock driver makes no producer: its settings are not judged.
      {"driver: mock\n  acks: 2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Reader r(FromYaml("kafka:\n  " + c.yaml));
    (void)ReadKafka(r, false);
    // The mock case expects an empty string: acks 2 is refused for a real producer but goes
    // unremarked there.
    EXPECT_EQ(stop(r), c.error);
  }
}

// Only -1 goes without a warning; the others say what a broker failure
// costs and that retries are no longer idempotent.
TEST(Kafka, EveryAcksButAllWarns) {
  const struct {
    const char* acks;
    const char* says;
  } cases[] = {
      {"", nullptr},
      {"-1", nullptr},
      {"1", "only the leader has them"},
      {"0", "nothing waits for a broker's answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acks);
    // For the empty case nothing follows the broker line, so the key is truly absent and the
    // default applies, which gives no warning.
    Reader r(FromYaml(std::string("kafka:\n  topic: t\n  brokers: a:1\n") + (*c.acks ? "  acks: " : "") + c.acks));
    const Kafka k = ReadKafka(r, false);
    if (c.says == nullptr) {
      EXPECT_FALSE(k.acksWarning);
      continue;
    }
    ASSERT_TRUE(k.acksWarning);
    EXPECT_EQ(k.acksWarning->rfind(std::string("kafka.acks is ") + c.acks + ": ", 0), 0u) << *k.acksWarning;
    EXPECT_NE(k.acksWarning->find(c.says), std::string::npos) << *k.acksWarning;
    EXPECT_NE(k.acksWarning->find("may lose events already answered 200"), std::string::npos);
    EXPECT_NE(k.acksWarning->find("not idempotent"), std::string::npos);
    // The same warning is also a finding, but there the key is printed apart from the text.
    // Dropping the 11 characters of "kafka.acks " turns "kafka.acks is 1: ..." into "is 1: ...",
    // which then follows "warning: kafka.acks: ". Rewording the start of the warning breaks this
    // offset.
    EXPECT_EQ(LineStarting(r.Findings(), "warning: kafka.acks: is "),
              "warning: kafka.acks: " + k.acksWarning->substr(11));
  }
}

// What each delivery makes of the producer's, the transactions' and the
// replay's options; the exactly-once keys are read only under exactly_once.
TEST(Kafka, TheDeliveryAndWhatItFeeds) {
  const struct {
    const char* name;
    std::string kafka;  // the section's lines after the topic and brokers
    Delivery delivery;
    // Both stay empty under at_least_once even when the file gives an id, so leftover keys cannot
    // turn transactions on; they only earn a warning. Under the mock driver, exactly_once may go
    // without an id.
    std::string transactionalId, progressTopic;
    // The interval is held in whole milliseconds and cut, not rounded: 1500us comes out as 1ms.
    std::chrono::milliseconds interval;
    int64_t maxRecords;
    std::vector<std::string> warnings;  // the beginnings of the kafka findings, all warnings
  } cases[] = {
      {"the default", "", Delivery::kAtLeastOnce, "", "", 100ms, 200000, {}},
      {"at_least_once, an id given",
       "  delivery: at_least_once\n  transactional_id: r\n  transaction_max_records: 5\n",
       Delivery::kAtLeastOnce,
       "",
       "",
       100ms,
       200000,
       {"kafka.transactional_id: is set while kafka.delivery is at_least_once",
        "kafka.transaction_max_records: is set while kafka.delivery is at_least_once"}},
      {"exactly_once, the defaults",
       "  delivery: exactly_once\n  transactional_id: relay-1\n",
       Delivery::kExactlyOnce,
       "relay-1",
       "kestreld-progress",
       100ms,
       200000,
       {}},
      {"exactly_once, all given",
       "  delivery: exactly_once\n  transactional_id: relay-1\n  progress_topic: p.q\n"
       "  transaction_interval: 1500us\n  transaction_max_records: '7'\n",
       Delivery::kExactlyOnce,
       "relay-1",
       "p.q",
       1ms,
       7,
       {}},
      {"exactly_once under the mock",
       "  driver: mock\n  delivery: exactly_once\n  transaction_interval: 2s\n",
       Delivery::kExactlyOnce,
       "",
       "kestreld-progress",
       2000ms,
       200000,
       {"kafka.driver: is mock"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole configuration is read, not just the kafka section, because the delivery also sets
    // an option of the replay, which belongs to failover.
    const Service s = Read(FromYaml("kafka:\n  topic: t\n  brokers: a:1\n" + c.kafka));
    std::vector<std::string> kafkaLines;
    for (const std::string& line : Lines(s.findings)) {
      // The sections left out here may add findings of their own. A line is kept when a kafka key
      // follows its severity, as in "warning: kafka.driver: ...".
      if (line.find(": kafka.") != std::string::npos) kafkaLines.push_back(line);
    }
    // This has to be an assertion that ends the test: the loop below uses the same index for both
    // lists. The warnings are also compared by position, so their order is part of the
    // expectation.
    ASSERT_EQ(kafkaLines.size(), c.warnings.size()) << ::testing::PrintToString(kafkaLines);
    for (size_t i = 0; i < kafkaLines.size(); ++i) {
      EXPECT_EQ(kafkaLines[i].rfind("warning: " + c.warnings[i], 0), 0u) << kafkaLines[i];
    }
    EXPECT_EQ(s.kafka.delivery, c.delivery);
    EXPECT_EQ(s.kafka.producer.transactionalId, c.transactionalId);
    EXPECT_EQ(s.kafka.producer.progressTopic, c.progressTopic);
    EXPECT_EQ(s.kafka.transactions.interval, c.interval);
    EXPECT_EQ(s.kafka.transactions.maxRecords, c.maxRecords);
    // Replayed lines go through the buffer exactly when the delivery is exactly_once.
    EXPECT_EQ(s.failover.replay.throughBuffer, c.delivery == Delivery::kExactlyOnce);
  }
}

// Both counts are refused below 1 whether a directory is set or not: no
// send slot would take the lines, and a batch of no lines records nothing.
TEST(Failover, CountsBelowOneStopStartUp) {
  // Each refused case spoils one count and keeps the other valid, so the message can only be about
  // the spoiled one. An absent count and an empty string both read as 0.
  const struct {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"batch_size: 10\n  concurrency: 0", "failover.concurrency must be at least 1, got 0"},
      {"batch_size: 10\n  concurrency: -3", "failover.concurrency must be at least 1, got -3"},
      {"batch_size: 10\n  concurrency: \"\"", "failover.concurrency must be at least 1, got 0"},
      {"batch_size: 0\n  concurrency: 2", "failover.batch_size must be at least 1, got 0"},
      {"concurrency: 2", "failover.batch_size must be at least 1, got 0"},
      {"directory: /d\n  batch_size: -1\n  concurrency: 2", "failover.batch_size must be at least 1, got -1"},
      {"batch_size: 10\n  concurrency: 2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Reader r(FromYaml(std::string("failover:\n  ") + c.yaml));
    (void)ReadFailover(r, 0, false);
    EXPECT_EQ(stop(r), c.error);
  }
}

TEST(Failover, TheReplaysOptions) {
  Reader r(
      FromYaml("failover:\n  directory: /d\n  batch_size: 100\n  concurrency: 3\n  permit_errors: true\n"
               "  error_threshold: 4\n"));
  // The 77 is not in the YAML: the soft limit is handed in by the caller and must come out in the
  // options unchanged, as must the flag that ends up in replay.debug.
  const failover::Options o = ReadFailover(r, 77, true);
  EXPECT_EQ(stop(r), "");
  EXPECT_EQ(o.directory, "/d");
  EXPECT_EQ(o.itemsSoftLimit, 77);
  EXPECT_EQ(o.replay.batchSize, 100);
  EXPECT_EQ(o.replay.concurrency, 3);
  EXPECT_TRUE(o.replay.permitErrors);
  EXPECT_EQ(o.replay.errorThreshold, 4);
  EXPECT_TRUE(o.replay.debug);
}

TEST(Metrics, CollectorsKeepTheirOrderAndEntriesOfAnotherTypeAreWarnedOf) {
  Reader r(
      FromYaml("metrics:\n  namespace: mt\n  collectors:\n"
               "    - {name: a, type: counter, help: h, other: 1}\n"
               "    - {name: b, type: histogram}\n"
               "    - {name: c}\n"
               "    - {name: d, type: Gauge}\n"
               "    - {name: e, type: summary, namespace: ns, labels: [x, y]}\n"));
  // Entries with an unusable type stay in the options with that type as written, and only a
  // warning marks them. Type names are matched with regard to case, so Gauge is not gauge.
  const metrics::Options o = ReadMetrics(r, General{});
  EXPECT_EQ(stop(r), "");
  EXPECT_EQ(o.metricsNamespace, "mt");
  ASSERT_EQ(o.collectors.size(), 5u);  // Metrix::New skips the three of another type
  EXPECT_EQ(o.collectors[0].Name, "a");
  EXPECT_EQ(o.collectors[0].Help, "h");
  EXPECT_EQ(o.collectors[1].Type, "histogram");
  EXPECT_EQ(o.collectors[4].Namespace, "ns");
  EXPECT_EQ(o.collectors[4].Labels, (std::vector<std::string>{"x", "y"}));
  std::vector<std::string> skipped;
  for (const std::string& line : Lines(r.Findings())) {
    if (line.find("the entry is skipped") != std::string::npos) skipped.push_back(line);
  }
  // An entry with no type prints an empty one, hence the two spaces before "for c". The warnings
  // follow the order of the list.
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "warning: metrics.collectors: invalid type: histogram for b: the entry is skipped",
                         "warning: metrics.collectors: invalid type:  for c: the entry is skipped",
                         "warning: metrics.collectors: invalid type: Gauge for d: the entry is skipped"}));
}

TEST(Metrics, TheBuiltInTableWhenNoneIsListed) {
  // The host makes the section present while collectors is absent, which is what brings in the
  // built-in table and the default namespace.
  Reader r(FromYaml("metrics:\n  host: 127.0.0.1\n"));
  const metrics::Options o = ReadMetrics(r, General{});
  EXPECT_EQ(stop(r), "");
  EXPECT_EQ(o.metricsNamespace, "micro_service");
  // This stops the test on an empty table, where reading the first element below would be out of
  // range.
  ASSERT_FALSE(o.collectors.empty());
  EXPECT_EQ(o.collectors[0].Name, "requests_counter");
}

// An unknown type only costs its entry, but a list of the wrong shape or a collector that cannot
// be registered stops start-up. The last two cases are well-formed YAML: one repeats a name with
// another help text, the other has a hyphen in a label. Their messages use the full name,
// micro_service_a, made of the default namespace and the entry's name.
TEST(Metrics, MalformedCollectorsStopStartUp) {
  const struct {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"collectors: {a: 1}", "metrics.collectors must be a list, not map"},
      {"collectors: 5", "metrics.collectors must be a list, not int"},
      {"collectors: [not a mapping]", "metrics.collectors: an entry is a string, not a mapping"},
      {"collectors: [{name: 5, type: counter}]", "metrics.collectors: \"name\" must be text, not int"},
      {"collectors: [{name: a, type: counter, labels: x}]",
       "metrics.collectors: \"labels\" must be a list, not string"},
      {"collectors: [{name: a, type: counter, labels: [1]}]", "metrics.collectors: a label must be text, not int"},
      {"collectors: [{name: a, type: counter, help: x}, {name: a, type: counter, help: y}]",
       "duplicate metrics collector registration attempted: micro_service_a is already registered with another "
       "help text, labels or type"},
      {"collectors: [{name: a, type: counter, help: x, labels: ['bad-label']}]",
       "cannot register metric micro_service_a: invalid label name: \"bad-label\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Reader r(FromYaml(std::string("metrics:\n  ") + c.yaml));
    (void)ReadMetrics(r, General{});
    EXPECT_EQ(stop(r), c.error);
  }
}

}  // namespace
}  // namespace kestrel::kestreld::settings
