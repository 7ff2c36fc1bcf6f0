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
#include <condition_variable>
#include <mutex>

namespace kestrel::diskqueue {

class Wakeup {
 public:
  explicit Wakeup(std::chrono::nanoseconds linger) : linger_(linger) {}

  // For appenders, after the item is published. Never waits for the task.
  void Notify() {
    if (state_.load(std::memory_order_seq_cst) != kAsleep) return;
    int expected = kAsleep;
    if (!state_.compare_exchange_strong(expected, kAwake, std::memory_order_seq_cst)) return;
    { std::lock_guard<std::mutex> guard(mu_); }
    cv_.notify_one();
  }

  // For the task, after a take found nothing: pauses for the linger, or
  // less when stopped. False once stopped.
  bool Linger() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, linger_, [this] { return stopped_; });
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
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopped_ || state_.load(std::memory_order_seq_cst) != kAsleep; });
    }
    state_.store(kAwake, std::memory_order_seq_cst);
    std::lock_guard<std::mutex> guard(mu_);
    return !stopped_;
  }

  // Ends the task's waits for good, a linger or a sleep in progress included.
  void Stop() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  static constexpr int kAwake = 0;
  static constexpr int kAsleep = 1;

  const std::chrono::nanoseconds linger_;
  std::atomic<int> state_{kAwake};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // under mu_
};

}  // namespace kestrel::diskqueue
