// A connection's deadline and its loop timer (see conntimer.h).
#include "kit/httpserver/conntimer.h"

#include <algorithm>

namespace kestrel::httpserver {
namespace {

// Keeps one deadline per connection and decides when the event loop needs a new timer for it.
// Await moves the deadline and Fire handles a wake-up; both go through arm, which alone issues a
// Wake and its generation.
constexpr auto kLongestSpan = std::chrono::hours(24 * 365);

}  // namespace

// Zero or negative spans become 1 ns, so they expire almost at once rather than meaning no limit.
Clock::duration ClampedSpan(std::chrono::nanoseconds span) {
  return std::chrono::duration_cast<Clock::duration>(
      std::clamp<std::chrono::nanoseconds>(span, std::chrono::nanoseconds(1), kLongestSpan));
}

// tick reads the three clamped spans, so it must stay declared after them in the class.
TimeLimits::TimeLimits(const Options& o)
    : readTimeout(ClampedSpan(o.readTimeout)),
      idleTimeout(ClampedSpan(o.idleTimeout)),
      writeTimeout(ClampedSpan(o.writeTimeout)),
      tick(std::min({readTimeout, idleTimeout, writeTimeout})) {}

std::optional<ConnTimer::Wake> ConnTimer::Await(Wait what, Clock::time_point now) {
  Clock::duration span = kLingerTime;
  switch (what) {
    case Wait::kRequest: span = limits_.readTimeout; break;
    case Wait::kNextRequest: span = limits_.idleTimeout; break;
    case Wait::kAnswerTaken: span = limits_.writeTimeout; break;
    case Wait::kLinger: break;
  }
  deadline_ = now + span;
  return arm(now);
}

ConnTimer::Firing ConnTimer::Fire(std::uint64_t generation, Clock::time_point now) {
  // Leaves pending_ set, because it now describes the newer timer.
  if (generation != generation_) return {};  // a nearer timer took over
  pending_ = false;
  if (now >= deadline_) return {true, std::nullopt};  // too slow, or idle too long
  return {false, arm(now)};
}

std::optional<ConnTimer::Wake> ConnTimer::arm(Clock::time_point now) {
  // After Suspend nothing is armed; the next Await starts a timer if none is pending.
  if (deadline_ == Clock::time_point::max()) return std::nullopt;
  // With a 10 s tick and a 60 s deadline set at 0 s, timers wake at 10 s, 20 s and so on. A linger
  // begun at 12 s ends at 12.5 s, before the pending 20 s wake, so it gets its own timer.
  if (pending_ && armedAt_ <= deadline_) return std::nullopt;
  armedAt_ = std::min(deadline_, now + limits_.tick);
  pending_ = true;
  return Wake{armedAt_, ++generation_};
}

}  // namespace kestrel::httpserver
