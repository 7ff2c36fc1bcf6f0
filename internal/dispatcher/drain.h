// Drain: what the orderly stop needs of whatever drains the buffer into
// Kafka (the at-least-once Dispatcher, the exactly-once Transactor). The
// order of the calls is the stop's (cmd/kestreld/shutdown.h): StopIntake,
// the buffer's FreeSubscribe, WaitIdleUntil for a grace, Abandon if sends
// are still open, WaitIdle.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/buffer/buffer.h"

namespace kestrel::dispatcher {

class Drain {
 public:
  virtual ~Drain() = default;

  // The buffer's subscriber, bound to this object, which must outlive the
  // subscription and every send it started.
  virtual buffer::Subscriber Callback() = 0;
  // No send starts from here on; an item waiting to be sent stays unsettled.
  virtual void StopIntake() = 0;
  // Gives up the sends still open; their items stay unsettled. After
  // StopIntake and once the buffer's delivery task has ended.
  virtual void Abandon() = 0;
  // Waits until no send is open or `deadline` has passed; returns the sends
  // still open then (0: idle). One caller at a time.
  virtual int32_t WaitIdleUntil(std::chrono::steady_clock::time_point deadline) = 0;
  // The same without a bound.
  virtual void WaitIdle() = 0;
};

}  // namespace kestrel::dispatcher
