// Start: the concurrency refused at start-up, and the stop sequence: the
// watchdog's record and the monitor's both come before the hand-over.
#include "internal/failover/tasks.h"

#include <gtest/gtest.h>

#include "internal/failover/test_support.h"

namespace kestrel::failover {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct Wiring {
  explicit Wiring(const std::string& yaml) : settings(SettingsFromYaml(yaml)) {}
  Deps MakeDeps() {
    return Deps{settings, producer, 0, queue, EventConverter(), log.Logger(), stop, monitorDone,
                sizeLimitReached, metrics::FailoverMetrics::From(metrics::Metrix{})};
  }
  config::Settings settings;
  FakeProducer producer;
  FakeQueue queue;
  CapturedLog log;
  coord::OneShot stop;
  coord::Rendezvous monitorDone;
  coord::OneShot sizeLimitReached;
};

TEST(Start, RefusesLessThanOneSendSlot) {
  for (const char* value : {"0", "-3", "\"\""}) {
    Wiring w(std::string("failover:\n  concurrency: ") + value + "\n");
    auto tasks = Start(w.MakeDeps());
    ASSERT_FALSE(tasks) << value;
    EXPECT_EQ(tasks.error().Text().rfind("failover.concurrency must be at least 1, got ", 0), 0u);
  }
}

TEST(Start, StopsInOrderAndHandsOver) {
  TempDir root;
  Wiring w("failover:\n  directory: " + root.Path() + "\n  concurrency: 1\nbuffer:\n  items_soft_limit: 100\n");
  auto tasks = Start(w.MakeDeps(), Options{.pause = 1h, .tick = 1ms, .fatal = [](const Error& e) {
                                          ADD_FAILURE() << e.Text();
                                        }});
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
