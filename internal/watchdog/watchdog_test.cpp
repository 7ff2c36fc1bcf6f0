// The size watchdog's three comparisons (raise when the start size is at or
// above the limit, switch back at limit - 1000, reached at the effective
// limit), its records, and a stop that comes first.
#include "internal/watchdog/watchdog.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/failover/test_support.h"

namespace kestrel::watchdog {
namespace {

using namespace std::chrono_literals;
using failover::testing::CapturedLog;
using failover::testing::FakeBuffer;

// Runs CheckSize to its end over a scripted series of sizes, then compares whether it raised its
// signal and which messages it logged. The series counts reads, not ticks: a tick reads the size
// once to compare it, and reaching the limit reads it again for the error record. Once the series
// is used up, the size function raises stop, without which a case that stays below the limit would
// never return.
struct Watched {
  bool reached;
  std::vector<std::string> messages;
};

// Runs the watchdog over `sizes`, one per read of the buffer's size; when
// they run out, the test raises `stop` (and repeats the last size).
Watched watch(int64_t start, int64_t limit, std::vector<int64_t> sizes) {
  FakeBuffer q;
  CapturedLog log;
  coord::OneShot stop;
  coord::OneShot reached;
  size_t next = 0;
  q.SetSize([&]() -> int64_t {
    if (next < sizes.size()) return sizes[next++];
    // The current tick still judges the repeated size; stop is seen at the next wait. A series
    // meant to end by stop must therefore finish below the effective limit.
    stop.Raise();
    // Needs at least one size in the list.
    return sizes.back();
  });
  // The last argument turns a log failure passed to Must into a test failure.
  CheckSize(WatchdogDeps{q, start, limit, log.Logger(), stop, reached, 1ms,
                         [](const Error& e) { ADD_FAILURE() << e.Text(); }});
  return {reached.Raised(), log.Messages()};
}

TEST(Watchdog, ComparesTheSizeWithTheEffectiveLimit) {
  struct Case {
    const char* name;
    int64_t start, limit;
    // With start and limit 50 the effective limit is 1050: of {1049, 1050, 1051}, the first
    // passes, the second reaches it and the third appears in the message.
    std::vector<int64_t> sizes;
    bool reached;
    std::vector<std::string> messages;
  };
  const std::string stopped = "check size stop has been requested";
  const Case cases[] = {
      {"absent limit: room for 1000 more",
       0,
       0,
       {999, 999, 1000, 1000},
       true,
       {"queue size limit temporarily adjusted to 1000", "local queue reached size limit: 1000"}},
      {"start equal to the limit raises it",
       50,
       50,
       {1049, 1050, 1051},
       true,
       {"queue size limit temporarily adjusted to 1050", "local queue reached size limit: 1051"}},
      {"start one below does not", 49, 50, {49, 50, 50}, true, {"local queue reached size limit: 50"}},
      {"never reached", 49, 50, {0, 49, 10}, false, {stopped}},
      {"switched back exactly at limit - 1000",
       5000,
       2000,
       {1001, 1000, 1999, 2000, 2000},
       true,
       {"queue size limit temporarily adjusted to 6000", "queue size limit switched back to config value 2000",
        "local queue reached size limit: 2000"}},
      {"raised, not yet back",
       5000,
       2000,
       {1001, 5999, 1001},
       false,
       {"queue size limit temporarily adjusted to 6000", stopped}},
      {"raised and reached",
       5000,
       2000,
       {1001, 6000, 6000},
       true,
       {"queue size limit temporarily adjusted to 6000", "local queue reached size limit: 6000"}},
      {"a limit at the int64 bound does not wrap",
       0,
       std::numeric_limits<int64_t>::min(),
       {999, 1000, 7},
       true,
       {"queue size limit temporarily adjusted to 1000", "local queue reached size limit: 7"}},
  };
  for (const Case& c : cases) {
    const Watched r = watch(c.start, c.limit, c.sizes);
    EXPECT_EQ(r.reached, c.reached) << c.name;
    EXPECT_EQ(r.messages, c.messages) << c.name;
  }
}

TEST(Watchdog, AStopFirstEndsItWithoutTheSignal) {
  FakeBuffer q;
  CapturedLog log;
  coord::OneShot stop;
  coord::OneShot reached;
  // Raised before the start, so the first wait must return at once; waiting out the tick would
  // take an hour.
  stop.Raise();
  CheckSize(WatchdogDeps{q, 0, 10, log.Logger(), stop, reached, 1h, [](const Error&) {}});
  EXPECT_FALSE(reached.Raised());
  // Start 0 is below limit 10, so no adjustment is logged ahead of the stop record.
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"check size stop has been requested"});
}

}  // namespace
}  // namespace kestrel::watchdog
