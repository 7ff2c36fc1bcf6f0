// ConnTimer: a connection's time limits. Each connection has one deadline,
// for what it waits for now: its request (Options::readTimeout), its next
// request (idleTimeout), the client taking its answer (writeTimeout), the
// linger after an error answer; none while a handler runs.
//
// Moving the deadline is a plain store. One loop timer per connection wakes
// at the deadline or one tick (the shortest of the three spans) from when
// it was set, whichever comes first, and is set again while the deadline
// lies ahead. Every deadline the request path sets is at least a tick away,
// so a pending timer never fires late and no timer is set per request; only
// the shorter linger asks for a nearer one, and the earlier timer then
// finds itself superseded (its generation is no longer the current one).
//
// Pure bookkeeping on the times it is given: the connection sets the loop
// timers it is told to (Wake) and reports them when they fire.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "kit/httpserver/server.h"

namespace kestrel::httpserver {

using Clock = std::chrono::steady_clock;

// A span of Options taken as at least 1 ns and at most a year, so that no
// clock arithmetic overflows.
Clock::duration ClampedSpan(std::chrono::nanoseconds span);

// How long a connection answered with an error keeps reading (and dropping)
// what the client still sends, so that the answer is not lost to a reset.
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);

// The time limits of Options as the connections use them.
struct TimeLimits {
  explicit TimeLimits(const Options& o);

  const Clock::duration readTimeout;
  const Clock::duration idleTimeout;
  const Clock::duration writeTimeout;
  const Clock::duration tick;  // no deadline of the request path is nearer
};

class ConnTimer {
 public:
  enum class Wait {
    kRequest,      // the request under way (or a new connection's first)
    kNextRequest,  // a kept-alive connection's next request
    kAnswerTaken,  // the client taking its answer
    kLinger,       // the linger after an error answer
  };
  // A loop timer to set: at `at`, to report `generation` to Fire.
  struct Wake {
    Clock::time_point at;
    std::uint64_t generation;
  };
  struct Firing {
    bool expired = false;      // the deadline passed: close the connection
    std::optional<Wake> next;  // else the timer to set, if any
  };

  explicit ConnTimer(const TimeLimits& limits) : limits_(limits) {}

  // The deadline is now `what`'s span from `now`. Returns the loop timer
  // to set, when the pending one would wake after the deadline.
  std::optional<Wake> Await(Wait what, Clock::time_point now);
  // No deadline until the next Await: the handler's time is its own.
  void Suspend() { deadline_ = Clock::time_point::max(); }
  // The loop timer set for `generation` fired at `now`.
  Firing Fire(std::uint64_t generation, Clock::time_point now);

 private:
  std::optional<Wake> arm(Clock::time_point now);

  const TimeLimits& limits_;
  Clock::time_point deadline_ = Clock::time_point::max();  // max: none
  Clock::time_point armedAt_;                              // when the pending loop timer wakes
  std::uint64_t generation_ = 0;                           // of the latest loop timer asked for
  bool pending_ = false;                                   // that timer has not fired yet
};

}  // namespace kestrel::httpserver
