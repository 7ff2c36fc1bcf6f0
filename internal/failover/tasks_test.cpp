// Start: the stop sequence: the watchdog's record and the monitor's both
// come before the hand-over.
#include "internal/failover/tasks.h"

#include <gtest/gtest.h>

#include "internal/failover/test_support.h"

namespace kestrel::failover {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct Wiring {
  explicit Wiring(Options o) : options(std::move(o)) {}
  Deps MakeDeps() {
    return Deps{
        options,      producer, 0,           buffer,           EventConverter(),
        log.Logger(), stop,     monitorDone, sizeLimitReached, metrics::FailoverMetrics::From(metrics::Metrix{})};
  }
  Options options;
  FakeProducer producer;
  FakeBuffer buffer;
  CapturedLog log;
  coord::OneShot stop;
  coord::Rendezvous monitorDone;
  coord::OneShot sizeLimitReached;
};

TEST(Start, StopsInOrderAndHandsOver) {
  TempDir root;
  Wiring w(Options{.directory = root.Path(), .replay = {}, .itemsSoftLimit = 100});
  auto tasks =
      Start(w.MakeDeps(), Timing{.pause = 1h, .tick = 1ms, .fatal = [](const Error& e) { ADD_FAILURE() << e.Text(); }});
  ASSERT_TRUE(tasks) << tasks.error().Text();
  ASSERT_TRUE(WaitFor([&] { return w.log.Count("starting failover monitor") == 1; }));
  w.stop.Raise();
  ASSERT_TRUE(w.monitorDone.ReceiveUntil(std::chrono::steady_clock::now() + 5s));
  // Both tasks have written their last record by the time of the hand-over.
  EXPECT_EQ(w.log.Count("check size stop has been requested"), 1);
  EXPECT_EQ(w.log.Count("failover monitor stop has been requested"), 1);
  tasks->reset();
  EXPECT_FALSE(w.sizeLimitReached.Raised());
}

}  // namespace
}  // namespace kestrel::failover
