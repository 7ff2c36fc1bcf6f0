// Handover: hands values from one putter to several takers, one at a time,
// holding none: Put returns only once a taker has the value, so the putter
// never runs ahead of the takers.
//
// No hand-over is lost and none is taken twice: the slot, the closed flag
// and every wait are under one mutex, and each wait re-checks its condition.
// Put fills the empty slot and waits until a Take has emptied it; a Take
// waits until the slot is full (takes it) or the hand-over is closed and
// empty (ends). Close is called by the putter after its last Put returned,
// so a closed hand-over never holds a value.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrel::failover {

template <typename T>
class Handover {
 public:
  // One putter only.
  void Put(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    slot_.emplace(std::move(value));
    full_.notify_one();
    empty_.wait(lock, [this] { return !slot_.has_value(); });
  }

  // nullopt once closed.
  std::optional<T> Take() {
    std::unique_lock<std::mutex> lock(mu_);
    full_.wait(lock, [this] { return slot_.has_value() || closed_; });
    if (!slot_) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    empty_.notify_one();
    return value;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable full_;   // takers wait here
  std::condition_variable empty_;  // the putter waits here
  std::optional<T> slot_;
  bool closed_ = false;
};

}  // namespace kestrel::failover
