// Mailbox: a one-slot mailbox of booleans that wakes a delivery loop.
//
// `true` means "items may be waiting", `false` means "stop". TryPost never
// waits and drops its value when one is pending; ForcePost never waits either
// but never drops: its value is queued behind the pending one, exactly as if a
// helper task were blocked until the slot had room.
//
// No wake-up is lost. An appender publishes its item (a seq_cst store of the
// head counter) and then reads `pending_` (seq_cst); the loop clears
// `pending_` (seq_cst) in Receive and only then looks at the head counter
// (seq_cst). In the single order of these four operations either the
// appender sees the slot empty and posts, or the loop sees the new item.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace kestrel::pagequeue {

class Mailbox {
 public:
  // Posts `value` only when no value is pending. Cheap when one is: a single
  // atomic load, no lock.
  void TryPost(bool value) {
    if (pending_.load(std::memory_order_seq_cst)) return;
    std::lock_guard guard(mu_);
    if (slot_) return;
    put(value);
  }

  // Posts `value` even when one is pending; it is received after it.
  void ForcePost(bool value) {
    std::lock_guard guard(mu_);
    if (slot_) {
      queued_.push_back(value);
      return;
    }
    put(value);
  }

  // Waits for a value and takes it.
  bool Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value(); });
    const bool value = *slot_;
    if (!queued_.empty()) {
      slot_ = queued_.front();
      queued_.pop_front();
    } else {
      slot_.reset();
      pending_.store(false, std::memory_order_seq_cst);
    }
    return value;
  }

 private:
  void put(bool value) {
    slot_ = value;
    pending_.store(true, std::memory_order_seq_cst);
    cv_.notify_one();
  }

  std::atomic<bool> pending_{false};  // slot_.has_value(), readable without mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> slot_;
  std::deque<bool> queued_;  // forced posts waiting for room
};

}  // namespace kestrel::pagequeue
