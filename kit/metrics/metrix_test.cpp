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

// Checks Metrix::New from outside: each test builds a table with def and loopback, lets New start
// up on it, then looks at the handles, the logged lines, the error or the text Expose() returns.
// The last test skips Metrix and attaches an AtomicHistogram directly. The registry behind
// Expose() is one per process and has no way to detach a collectable, so the tests keep apart by
// using different metric names or namespaces.
Metric def(std::string name, std::string type, std::string help, std::string ns = "",
           std::vector<std::string> labels = {}) {
  return Metric{std::move(name), std::move(help), std::move(type), std::move(ns), std::move(labels)};
}

// Port "0" lets the system choose, so the Metrix objects made in one run don't compete for a fixed
// port.
Options loopback(std::vector<Metric> collectors, std::string ns = "micro_service") {
  return Options{
      .metricsNamespace = std::move(ns), .collectors = std::move(collectors), .host = "127.0.0.1", .port = "0"};
}

// Matches a whole line, not a part: "mt_c1 2" isn't found in "mt_c1 25". The newline put in front
// lets the first line match too; a last line without its newline would not.
bool hasLine(const std::string& exposition, const std::string& line) {
  return ("\n" + exposition).find("\n" + line + "\n") != std::string::npos;
}

// Types are compared with case, so "Gauge" is refused like "histogram". A refused type doesn't
// fail New; its name merely has no handle.
TEST(Metrix, NewSkipsAndLogsDefinitionsOfAnotherType) {
  std::vector<std::string> lines;
  Result<Metrix> made = Metrix::New(loopback({def("sk1", "counter", "h"), def("sk2", "histogram", "h"),
                                              def("sk3", "", "h"), def("sk4", "Gauge", "h")}),
                                    [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_NE(made->Counter("sk1"), nullptr);
  EXPECT_EQ(made->Gauge("sk4"), nullptr);
  // Comparing the whole vector also fixes the order, that of the table, and shows that sk1 logged
  // nothing. The empty type leaves two spaces after the colon.
  EXPECT_EQ(lines, (std::vector<std::string>{"invalid type: histogram for sk2", "invalid type:  for sk3",
                                             "invalid type: Gauge for sk4"}));
}

// c1 stands in the table twice with equal fields, which New accepts;
// ConflictingDefinitionsStopStartUp has the pairs that differ.
TEST(Metrix, NewRegistersFirstUpdatesAndExposesThem) {
  Result<Metrix> made =
      Metrix::New(loopback({def("c1", "counter", "a counter"), def("g1", "gauge", "a gauge", "other"),
                            def("s1", "summary", "a summary"), def("l1", "counter", "labelled", "", {"a"}),
                            def("c1", "counter", "a counter")},
                           "mt"),
                  nullptr);
  ASSERT_TRUE(made) << made.error().Text();
  const Metrix& mx = *made;
  ASSERT_NE(mx.Counter("c1"), nullptr);
  ASSERT_NE(mx.Gauge("g1"), nullptr);
  ASSERT_NE(mx.Summary("s1"), nullptr);
  EXPECT_EQ(mx.Counter("nope"), nullptr);
  mx.Counter("c1")->Increment(2);

  const std::string text = Expose();
  EXPECT_TRUE(hasLine(text, "mt_c1 2")) << text;
  // The definition's own namespace, "other", wins over the table's "mt".
  EXPECT_TRUE(hasLine(text, "other_g1 0")) << text;
  // The test never observes s1, and a summary with a count of 0 exposes nothing, so count 1 with
  // sum 0 comes from the first update New makes.
  EXPECT_TRUE(hasLine(text, "mt_s1_count 1")) << text;
  EXPECT_TRUE(hasLine(text, "mt_s1_sum 0")) << text;
  EXPECT_TRUE(hasLine(text, "mt_l1{a=\"\"} 0")) << text;
  EXPECT_TRUE(hasLine(text, "# TYPE mt_s1 summary")) << text;
  // The running-tasks gauge has no series before its first sample.
  EXPECT_EQ(text.find("mt_running_tasks"), std::string::npos);
  // Only the name is matched, since the number of open descriptors varies from run to run.
  EXPECT_NE(text.find("process_open_fds "), std::string::npos);
}

// The pairs differ in one field each: help for d1, type for d2 and d6, labels for d3. The single
// definitions fail on a metric or label name alone, or on the name of the built-in gauge.
TEST(Metrix, ConflictingDefinitionsStopStartUp) {
  const std::vector<Metric> cases[] = {
      {def("d1", "counter", "one"), def("d1", "counter", "two")},
      {def("d2", "counter", "one"), def("d2", "gauge", "one")},
      {def("d3", "counter", "one"), def("d3", "counter", "one", "", {"x"})},
      {def("", "counter", "empty name")},
      {def("bad-name", "counter", "x")},
      {def("d4", "counter", "x", "", {"bad-label"})},
      {def("d5", "gauge", "x", "", {"__reserved"})},
      {def("d6", "summary", "one"), def("d6", "counter", "one")},
      // The running-tasks gauge is the process's own, not a table's gauge.
      {def("running_tasks", "gauge", "Number of running tasks of the microservice")},
  };
  for (const std::vector<Metric>& c : cases) {
    // Names the failing case by its last definition; the trace is blank for the case with the
    // empty name.
    SCOPED_TRACE(c.back().Name);
    Result<Metrix> made = Metrix::New(loopback(c), nullptr);
    EXPECT_FALSE(made);
    EXPECT_THAT(made.error().Text(), testing::HasSubstr("metric"));
  }
}

// Counters and gauges are attached beside the registry rather than kept in
// it; the text a scraper reads of each is what it always was.
TEST(Metrix, ExpositionTextOfEachKind) {
  Result<Metrix> made = Metrix::New(
      loopback({def("c", "counter", "a counter"), def("cl", "counter", "labelled counter", "", {"route", "code"}),
                def("g", "gauge", "a gauge"), def("gl", "gauge", "labelled gauge", "", {"a"}),
                def("s", "summary", "a summary"), def("sl", "summary", "labelled summary", "", {"a"}),
                def("zc", "counter", "never updated")},
               "ex"),
      nullptr);
  ASSERT_TRUE(made) << made.error().Text();
  made->Counter("c")->Increment();
  // The two overloads feed different parts of the counter, 1 to the count and 2 to the sum, and
  // must print as one value, 3.
  made->Counter("c")->Increment(2);
  made->Counter("cl")->Increment(0.5);
  made->Gauge("g")->Set(2.25);
  made->Gauge("gl")->Decrement();
  made->Summary("s")->Observe(1.5);
  // Two observations totalling 3, not 3 observed twice. With New's first observation of 0 the
  // series shows count 3 and sum 3; likewise s shows count 2 and sum 1.5.
  made->Summary("sl")->ObserveMany(3, 2);

  const std::string text = Expose();
  // Each block is searched for as one string, so HELP, TYPE and samples must be adjacent and in
  // this order. Labels print sorted by name: code comes before route, though the definition lists
  // route first.
  for (const char* block : {
           "# HELP ex_c a counter\n# TYPE ex_c counter\nex_c 3\n",
           "# HELP ex_cl labelled counter\n# TYPE ex_cl counter\nex_cl{code=\"\",route=\"\"} 0.5\n",
           "# HELP ex_g a gauge\n# TYPE ex_g gauge\nex_g 2.25\n",
           "# HELP ex_gl labelled gauge\n# TYPE ex_gl gauge\nex_gl{a=\"\"} -1\n",
           "# HELP ex_s a summary\n# TYPE ex_s summary\nex_s_count 2\nex_s_sum 1.5\n",
           "# HELP ex_sl labelled summary\n# TYPE ex_sl summary\nex_sl_count{a=\"\"} 3\nex_sl_sum{a=\"\"} 3\n",
           "# HELP ex_zc never updated\n# TYPE ex_zc counter\nex_zc 0\n",
       }) {
    EXPECT_NE(text.find(block), std::string::npos) << block << "\n" << text;
  }
}

// Bucket edges are "less than or equal"; past the last bound is +Inf; the
// exposition is a Prometheus histogram with cumulative buckets.
TEST(AtomicHistogram, BucketsAreCumulativeAndInclusiveOfTheirBound) {
  // Shared ownership is needed because the registry keeps the histogram after the test has ended.
  auto h = std::make_shared<AtomicHistogram>("ah_test_seconds", "a histogram", std::vector<double>{0.25, 1});
  AttachToDefaultRegistry(h);
  EXPECT_TRUE(hasLine(Expose(), "ah_test_seconds_count 0")) << "exposed from the start";
  // 0.125 and 0.25 fall in the first bucket, 0.5 and 1.0 in the second, 7.0 past the last bound:
  // cumulatively 2, 4 and 5.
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
