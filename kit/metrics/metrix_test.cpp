// Metrix: collector definitions, first updates, the duplicate rule and the
// exposition.
#include "kit/metrics/metrix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kit/metrics/exposition.h"
#include "kit/sys/fd.h"

namespace kestrel::metrics {
namespace {

using config::Value;

// Checks the metrics from both ends: definitions go in as config values or YAML, and results are
// read from handles, errors and the exposed text. The LoadCollectors tests work on values in
// memory and register nothing. The others share the process-wide registry, which is never cleared
// between tests, so each uses metric names of its own. A new test that reuses a name with a
// different definition would hit the duplicate rule.
Value entry(std::vector<std::pair<std::string, Value>> members) { return Value::Map(std::move(members)); }
Value text(const char* s) { return Value::String(s); }

// Settings loaded from YAML text written to a temporary file.
config::Settings settingsFrom(const std::string& yaml) {
  // mkstemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/metrix_test_XXXXXX";
  EXPECT_TRUE(sys::Fd(::mkstemp(path)).valid());
  std::ofstream(path) << yaml;
  config::Settings s = config::Settings::Default();
  // Gives a namespace to the tests whose YAML names none: d1 is then registered as
  // micro_service_d1.
  s.defaultValues->insert_or_assign("metrics.namespace", Value::String("micro_service"));
  s.primaryPath = path;
  s.defaultPath = path;
  // Load returns an error value that is true on failure, so false is success.
  EXPECT_FALSE(s.Load());
  std::remove(path);
  return s;
}

// Matches whole lines only: "mt_c1 2" is not found in "mt_c1 20". The newline put in front lets
// the first line match as well.
bool hasLine(const std::string& exposition, const std::string& line) {
  return ("\n" + exposition).find("\n" + line + "\n") != std::string::npos;
}

TEST(Metrix, LoadCollectorsKeepsValidEntriesInOrderAndLogsInvalidTypes) {
  Metrix mx;
  std::vector<std::string> lines;
  mx.lineLogger = [&](std::string_view l) { lines.emplace_back(l); };
  // Only a and e have a supported type. The key "other" in a checks that unknown keys are ignored,
  // and c has no type at all.
  const Value list = Value::List({
      entry({{"name", text("a")}, {"type", text("counter")}, {"help", text("h")}, {"other", Value::Int(1)}}),
      entry({{"name", text("b")}, {"type", text("histogram")}}),
      entry({{"name", text("c")}}),
      entry({{"name", text("d")}, {"type", text("Gauge")}}),
      entry({{"name", text("e")}, {"type", text("summary")}, {"namespace", text("ns")},
             {"labels", Value::List({text("x"), text("y")})}}),
  });
  Result<std::vector<Metric>> loaded = mx.LoadCollectors(list);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  const std::vector<Metric>& got = *loaded;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "a");
  EXPECT_EQ(got[0].Help, "h");
  EXPECT_EQ(got[1].Namespace, "ns");
  EXPECT_EQ(got[1].Labels, (std::vector<std::string>{"x", "y"}));
  // The doubled space in the message for c is its empty type between the two fixed parts of the
  // text.
  EXPECT_EQ(lines, (std::vector<std::string>{"invalid type: histogram for b", "invalid type:  for c",
                                             "invalid type: Gauge for d"}));
}

TEST(Metrix, LoadCollectorsRefusesMalformedEntries) {
  Metrix mx;
  // One fault each: an entry that is no mapping, a name that is not text, labels that are not a
  // list, and a label that is not text.
  const Value bad[] = {
      Value::List({text("not a mapping")}),
      Value::List({entry({{"name", Value::Int(5)}, {"type", text("counter")}})}),
      Value::List({entry({{"name", text("a")}, {"type", text("counter")}, {"labels", text("x")}})}),
      Value::List({entry({{"name", text("a")}, {"type", text("counter")},
                          {"labels", Value::List({Value::Int(1)})}})}),
  };
  for (const Value& list : bad) {
    Result<std::vector<Metric>> loaded = mx.LoadCollectors(list);
    EXPECT_FALSE(loaded);
    EXPECT_THAT(loaded.error().Text(), testing::StartsWith("metrics.collectors: "));
  }
}

TEST(Metrix, NewRegistersFirstUpdatesAndExposesThem) {
  // The second c1 repeats the first exactly, so it must be accepted and share its counter. g1
  // carries a namespace that overrides mt.
  config::Settings s = settingsFrom(R"(
metrics:
  host: 127.0.0.1
  port: 0
  namespace: mt
  collectors:
    - {name: c1, type: counter, help: a counter}
    - {name: g1, type: gauge, help: a gauge, namespace: other}
    - {name: s1, type: summary, help: a summary}
    - {name: l1, type: counter, help: labelled, labels: [a]}
    - {name: c1, type: counter, help: a counter}
)");
  // A null logger is allowed, because LoadCollectors tests it before use.
  Result<Metrix> made = Metrix::New(s, nullptr);
  ASSERT_TRUE(made) << made.error().Text();
  const Metrix& mx = *made;
  ASSERT_NE(mx.Counter("c1"), nullptr);
  ASSERT_NE(mx.Gauge("g1"), nullptr);
  ASSERT_NE(mx.Summary("s1"), nullptr);
  EXPECT_EQ(mx.Counter("nope"), nullptr);
  mx.Counter("c1")->Increment(2);

  const std::string text = Expose();
  // The counter starts at 0 and is raised by 2 through the handle.
  EXPECT_TRUE(hasLine(text, "mt_c1 2")) << text;
  EXPECT_TRUE(hasLine(text, "other_g1 0")) << text;
  // The count of 1 is the zero observation made at registration, not one from this test.
  EXPECT_TRUE(hasLine(text, "mt_s1_count 1")) << text;
  EXPECT_TRUE(hasLine(text, "mt_s1_sum 0")) << text;
  EXPECT_TRUE(hasLine(text, "mt_l1{a=\"\"} 0")) << text;
  EXPECT_TRUE(hasLine(text, "# TYPE mt_s1 summary")) << text;
  // The running-tasks gauge has no series before its first sample.
  EXPECT_EQ(text.find("mt_running_tasks"), std::string::npos);
  EXPECT_NE(text.find("process_open_fds "), std::string::npos);
}

TEST(Metrix, ConflictingDefinitionsStopStartUp) {
  // The first three cases clash in help, type and labels; the others have an empty name, a bad
  // metric name and a bad label name. Each uses a different name, so what one case leaves in the
  // registry cannot decide the next.
  const char* cases[] = {
      "    - {name: d1, type: counter, help: one}\n    - {name: d1, type: counter, help: two}\n",
      "    - {name: d2, type: counter, help: one}\n    - {name: d2, type: gauge, help: one}\n",
      "    - {name: d3, type: counter, help: one}\n    - {name: d3, type: counter, help: one, labels: [x]}\n",
      "    - {name: '', type: counter, help: empty name}\n",
      "    - {name: 'bad-name', type: counter, help: x}\n",
      "    - {name: d4, type: counter, help: x, labels: ['bad-label']}\n",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    config::Settings s = settingsFrom(std::string("metrics:\n  host: 127.0.0.1\n  port: 0\n  collectors:\n") + c);
    Result<Metrix> made = Metrix::New(s, nullptr);
    EXPECT_FALSE(made);
    // The messages come from different checks and have only this word in common.
    EXPECT_THAT(made.error().Text(), testing::HasSubstr("metric"));
  }
}

// The kind is checked before the collectors are read and before the listener starts.
TEST(Metrix, CollectorsMustBeAList) {
  config::Settings s = settingsFrom("metrics:\n  host: 127.0.0.1\n  port: 0\n  collectors: {a: 1}\n");
  Result<Metrix> made = Metrix::New(s, nullptr);
  EXPECT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "metrics.collectors must be a list, not map");
}

// Bucket edges are "less than or equal"; past the last bound is +Inf; the
// exposition is a Prometheus histogram with cumulative buckets.
TEST(AtomicHistogram, BucketsAreCumulativeAndInclusiveOfTheirBound) {
  auto h = std::make_shared<AtomicHistogram>("ah_test_seconds", "a histogram", std::vector<double>{0.25, 1});
  AttachToDefaultRegistry(h);
  // Unlike SumCountSummary, a histogram shows up before anything is observed.
  EXPECT_TRUE(hasLine(Expose(), "ah_test_seconds_count 0")) << "exposed from the start";
  // With bounds 0.25 and 1 the buckets hold 2, 2 and 1 values, since 0.25 and 1.0 fall in the
  // bucket they bound. Added up they give the 2, 4 and 5 expected below, and the values sum to
  // 8.875.
  for (double v : {0.125, 0.25, 0.5, 1.0, 7.0}) h->Observe(v);  // sums exactly in binary
  const std::string text = Expose();
  for (const char* line : {"# TYPE ah_test_seconds histogram", "ah_test_seconds_bucket{le=\"0.25\"} 2",
                           "ah_test_seconds_bucket{le=\"1\"} 4", "ah_test_seconds_bucket{le=\"+Inf\"} 5",
                           "ah_test_seconds_count 5", "ah_test_seconds_sum 8.875"}) {
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace kestrel::metrics
