// ConnTimer on a scripted clock: one loop timer per tick while a deadline
// lies ahead, none set again for a later deadline, a nearer one for the
// linger (the earlier then stale), none while suspended; and the clamped
// spans of Options.
#include "kit/httpserver/conntimer.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>

namespace kestrel::httpserver {
namespace {

using namespace std::chrono_literals;

Options spans(std::chrono::nanoseconds read, std::chrono::nanoseconds idle, std::chrono::nanoseconds write) {
  Options o;
  o.readTimeout = read;
  o.idleTimeout = idle;
  o.writeTimeout = write;
  return o;
}

TEST(ConnTimer, OneLoopTimerWatchesTheDeadline) {
  const TimeLimits limits(spans(30s, 75s, 25s));  // tick 25 s
  ConnTimer timer(limits);
  const auto t0 = Clock::time_point{} + 1h;
  using Wait = ConnTimer::Wait;
  // Each step either sets a deadline (await) or fires a timer (generation,
  // by the number of the step that asked for it); then what comes of it:
  // the timer to set (seconds after t0, or -1 for none) and whether the
  // connection is to close.
  struct Step {
    double at;
    std::optional<Wait> await;  // nullopt: fire
    int firedStep;              // when firing: the step whose timer it was
    double wake;
    bool expired;
  };
  const Step steps[] = {
      /*0*/ {0, Wait::kRequest, 0, 25, false},       // tick first: 25 < 30
      /*1*/ {10, Wait::kNextRequest, 0, -1, false},  // deadline 85: the pending timer serves
      /*2*/ {25, std::nullopt, 0, 50, false},        // fired: again a tick on
      /*3*/ {30, Wait::kAnswerTaken, 0, -1, false},  // deadline 55
      /*4*/ {50, std::nullopt, 2, 55, false},        // the deadline is nearer than a tick
      /*5*/ {55, std::nullopt, 4, -1, true},
      /*6*/ {60, Wait::kRequest, 0, 85, false},   // no timer pending: a new one
      /*7*/ {61, Wait::kLinger, 0, 61.5, false},  // nearer than the pending one
      /*8*/ {61.5, std::nullopt, 7, -1, true},
      /*9*/ {85, std::nullopt, 6, -1, false},  // superseded: nothing
  };
  std::optional<ConnTimer::Wake> asked[std::size(steps)];
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    const auto now = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.at));
    std::optional<ConnTimer::Wake> wake;
    bool expired = false;
    if (s.await) {
      wake = timer.Await(*s.await, now);
    } else {
      ASSERT_TRUE(asked[s.firedStep]);
      auto f = timer.Fire(asked[s.firedStep]->generation, now);
      wake = f.next;
      expired = f.expired;
    }
    asked[i] = wake;
    EXPECT_EQ(expired, s.expired);
    ASSERT_EQ(wake.has_value(), s.wake >= 0);
    if (wake) {
      EXPECT_EQ(wake->at, t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.wake)));
    }
  }
}

TEST(ConnTimer, NoDeadlineWhileSuspended) {
  const TimeLimits limits(spans(1s, 1s, 1s));
  ConnTimer timer(limits);
  const auto t0 = Clock::time_point{} + 1h;
  auto wake = timer.Await(ConnTimer::Wait::kRequest, t0);
  ASSERT_TRUE(wake);
  timer.Suspend();
  auto f = timer.Fire(wake->generation, t0 + 1h);
  EXPECT_FALSE(f.expired);
  EXPECT_FALSE(f.next);
  // The next wait sets a timer again, the old one having fired.
  EXPECT_TRUE(timer.Await(ConnTimer::Wait::kAnswerTaken, t0 + 1h));
}

TEST(ConnTimer, SpansAreClampedAndTheTickIsTheShortest) {
  const TimeLimits limits(spans(0s, std::chrono::nanoseconds::max(), 2s));
  EXPECT_EQ(limits.readTimeout, Clock::duration(1ns));
  EXPECT_EQ(limits.idleTimeout, std::chrono::hours(24 * 365));
  EXPECT_EQ(limits.writeTimeout, 2s);
  EXPECT_EQ(limits.tick, Clock::duration(1ns));
  EXPECT_EQ(ClampedSpan(-5s), Clock::duration(1ns));
}

}  // namespace
}  // namespace kestrel::httpserver
