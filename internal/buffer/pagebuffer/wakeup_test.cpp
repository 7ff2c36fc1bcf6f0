// Wakeup: no wake-up is lost when appends race with the task falling
// asleep, and a stop ends every wait. Meant to run under ThreadSanitizer too.
#include "internal/buffer/pagebuffer/wakeup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace kestrel::pagebuffer {
namespace {

using namespace std::chrono_literals;

// A stand-in for the buffer: appenders raise `head`, the task moves `taken`
// up to it, the way the delivery task takes a batch.
struct Counters {
  std::atomic<int64_t> head{0};
  std::atomic<int64_t> taken{0};
};

// The task's loop as the buffer's delivery task runs it: take, linger once
// after an empty take, then sleep.
void runTask(Wakeup& w, Counters& c) {
  bool lingered = false;
  for (;;) {
    const int64_t head = c.head.load(std::memory_order_seq_cst);
    if (head > c.taken.load()) {
      c.taken.store(head);
      lingered = false;
      continue;
    }
    if (!lingered) {
      if (!w.Linger()) return;
      lingered = true;
      continue;
    }
    if (!w.Sleep([&c] { return c.head.load(std::memory_order_seq_cst) > c.taken.load(); })) return;
    lingered = false;
  }
}

// Waits, bounded, until the task has taken everything published.
bool waitTaken(const Counters& c, int64_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (c.taken.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

struct Case {
  const char* name;
  std::chrono::nanoseconds linger;
  int appenders;
};

class WakeupTest : public ::testing::TestWithParam<Case> {};

// Every round publishes one item per appender and waits until the task has
// taken them, so the task goes to sleep between rounds and each round's
// appends race with its falling asleep. A lost wake-up stalls a round.
TEST_P(WakeupTest, EveryAppendAfterASleepIsSeen) {
  const Case& k = GetParam();
  Wakeup w(k.linger);
  Counters c;
  std::thread task([&] { runTask(w, c); });
  // Ends the task on every way out, a failed assertion included.
  struct Joiner {
    Wakeup& w;
    std::thread& t;
    ~Joiner() {
      w.Stop();
      t.join();
    }
  } joiner{w, task};
  constexpr int kRounds = 3000;
  for (int round = 1; round <= kRounds; ++round) {
    std::vector<std::thread> appenders;
    for (int a = 0; a < k.appenders; ++a) {
      appenders.emplace_back([&] {
        c.head.fetch_add(1, std::memory_order_seq_cst);
        w.Notify();
      });
    }
    for (auto& t : appenders) t.join();
    ASSERT_TRUE(waitTaken(c, int64_t{round} * k.appenders)) << "round " << round << ": lost wake-up";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WakeupTest,
                         ::testing::Values(Case{"NoLingerOneAppender", 0ns, 1}, Case{"NoLingerThreeAppenders", 0ns, 3},
                                           Case{"ShortLingerTwoAppenders", 20us, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WakeupStopTest, StopEndsASleepAndALinger) {
  for (const bool sleeping : {true, false}) {
    Wakeup w(sleeping ? 0ns : std::chrono::nanoseconds(1h));
    std::atomic<bool> ended{false};
    std::thread task([&] {
      if (sleeping) {
        EXPECT_FALSE(w.Sleep([] { return false; }));
      } else {
        EXPECT_FALSE(w.Linger());
      }
      ended.store(true);
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ended.load());
    w.Stop();
    task.join();
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(w.Linger()) << "a stop is for good";
  }
}

}  // namespace
}  // namespace kestrel::pagebuffer
