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

#include <optional>
#include <utility>

#include "kit/sys/mutex.h"

namespace kestrel::failover {

template <typename T>
class Handover {
 public:
  // One putter only.
  void Put(T value) {
    sys::MutexLock lock(mu_);
    slot_.emplace(std::move(value));
    fullCv_.NotifyOne();
    while (slot_.has_value()) emptyCv_.Wait(mu_);
  }

  // nullopt once closed.
  std::optional<T> Take() {
    sys::MutexLock lock(mu_);
    while (!slot_.has_value() && !closed_) fullCv_.Wait(mu_);
    if (!slot_) return std::nullopt;
    std::optional<T> value = std::move(slot_);
    slot_.reset();
    emptyCv_.NotifyOne();
    return value;
  }

  void Close() {
    sys::MutexLock lock(mu_);
    closed_ = true;
    fullCv_.NotifyAll();
  }

 private:
  sys::Mutex mu_;
  sys::CondVar fullCv_;   // takers wait here
  sys::CondVar emptyCv_;  // the putter waits here
  std::optional<T> slot_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kestrel::failover
