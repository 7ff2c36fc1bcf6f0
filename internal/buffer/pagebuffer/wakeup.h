// Wakeup: how appenders wake the buffer's delivery task: once per burst of
// appends, not once per item.
//
// The delivery task takes items in batches. When a take finds nothing, the
// task first lingers: a timed pause that no appender interrupts, so that
// the items of a burst gather and are taken together when it ends. Only
// when the take after a linger finds nothing either does the task fall
// asleep, and the first append after that wakes it. An append costs one
// atomic load while the task is awake or lingering; when it is asleep,
// exactly one appender makes the wake-up call.
//
// No wake-up is lost. An appender publishes its item (a seq_cst store of
// the head counter) and then reads `state_` (seq_cst); the task sets
// `state_` to asleep (seq_cst) and then looks at the head counter again
// (`ready`, seq_cst). In the single order of these four operations either
// the appender sees "asleep" and wakes the task, or the task sees the item
// and does not sleep. The waker changes `state_` before it takes `mu_`, and
// the sleeper tests `state_` under `mu_` before it blocks, so the notify
// cannot fall between the sleeper's test and its wait. A lingering task
// needs no wake-up: it looks at the buffer when the pause ends.
#pragma once

#include <atomic>
#include <chrono>

#include "kit/sys/mutex.h"

namespace kestrel::pagebuffer {

class Wakeup {
 public:
  explicit Wakeup(std::chrono::nanoseconds linger) : linger_(linger) {}

  // For appenders, after the item is published. Never waits for the task.
  void Notify() {
    if (state_.load(std::memory_order_seq_cst) != kAsleep) return;
    int expected = kAsleep;
    if (!state_.compare_exchange_strong(expected, kAwake, std::memory_order_seq_cst)) return;
    { sys::MutexLock guard(mu_); }
    cv_.NotifyOne();
  }

  // For the task, after a take found nothing: pauses for the linger, or
  // less when stopped. False once stopped.
  bool Linger() {
    const auto deadline = std::chrono::steady_clock::now() + linger_;
    sys::MutexLock lock(mu_);
    while (!stopped_ && cv_.WaitUntil(mu_, deadline)) {}
    return !stopped_;
  }

  // For the task, after the take that followed a linger found nothing too:
  // sleeps until an appender calls Notify, unless `ready()` (which must read
  // the head counter with seq_cst) says an item came meanwhile. False once
  // stopped.
  template <typename Ready>
  bool Sleep(Ready ready) {
    state_.store(kAsleep, std::memory_order_seq_cst);
    if (!ready()) {
      sys::MutexLock lock(mu_);
      while (!stopped_ && state_.load(std::memory_order_seq_cst) == kAsleep) cv_.Wait(mu_);
    }
    state_.store(kAwake, std::memory_order_seq_cst);
    sys::MutexLock guard(mu_);
    return !stopped_;
  }

  // Ends the task's waits for good, a linger or a sleep in progress included.
  void Stop() {
    {
      sys::MutexLock guard(mu_);
      stopped_ = true;
    }
    cv_.NotifyAll();
  }

 private:
  static constexpr int kAwake = 0;
  static constexpr int kAsleep = 1;

  const std::chrono::nanoseconds linger_;
  std::atomic<int> state_{kAwake};
  sys::Mutex mu_;
  sys::CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace kestrel::pagebuffer
