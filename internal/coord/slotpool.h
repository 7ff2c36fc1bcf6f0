// SlotPool: a fixed number of slots, one per send in flight, each lent out
// with a reusable record of the sender's (its Delivery and the buffers the
// send keeps alive). The buffer's dispatcher and the failover replay both
// bound their sends with one.
//
// A record is made when a slot is taken and no free record is left, so a
// large slot count costs nothing up front and at most Count() records are
// ever made. Whoever holds a record holds its slot; Give returns both, from
// any thread (a delivery report, typically). No thread waits on behalf of a
// slot: a send in flight costs its record and nothing else.
//
// Slots are taken from one thread at a time (the sender's); Give and the
// idle waits may come from any. A taker that waits names how many free
// slots it waits for, so that a sender with many sends to start is woken
// once for a handful of slots rather than once per slot: Give wakes it only
// when that many are free. Every slot is free again once WaitIdle returns.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kit/sys/mutex.h"

namespace kestrel::coord {

template <typename Record>
class SlotPool {
 public:
  using Make = std::function<std::unique_ptr<Record>()>;

  // `count` at least 1 (the caller checks it).
  SlotPool(int32_t count, Make make) : count_(count), make_(std::move(make)) {}
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // Waits at most `wait` for a free slot and lends out its record; null
  // when no slot came free.
  Record* TakeFor(std::chrono::milliseconds wait) EXCLUDES(mu_) {
    sys::MutexLock lock(mu_);
    if (!waitFree(1, Clock::now() + wait)) return nullptr;
    return &takeOne();
  }
  // Takes up to `most` slots that are free now, without waiting, and puts
  // their records in *out (cleared first); returns how many.
  size_t TakeFree(size_t most, std::vector<Record*>* out) EXCLUDES(mu_) {
    out->clear();
    sys::MutexLock lock(mu_);
    return takeUpTo(most, out);
  }
  // Waits until at least `least` slots are free (all of them, when there
  // are fewer), then takes up to `most` (at least `least`) as TakeFree does.
  size_t TakeWhenFree(size_t least, size_t most, std::vector<Record*>* out) EXCLUDES(mu_) {
    out->clear();
    sys::MutexLock lock(mu_);
    waitFree(least, Clock::time_point::max());
    return takeUpTo(most, out);
  }

  // Gives a record and its slot back; the record may be lent out again at
  // once, so the caller no longer touches it.
  void Give(Record& r) EXCLUDES(mu_) {
    sys::MutexLock lock(mu_);
    free_.push_back(&r);
    --taken_;
    if ((takerWants_ > 0 && freeSlots() >= takerWants_) || (idleWaiters_ > 0 && taken_ == 0)) {
      freed_.NotifyAll();
    }
  }

  // Waits until every slot is free or `deadline` has passed; returns the
  // slots still taken then (0: idle).
  int32_t WaitIdleUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    sys::MutexLock lock(mu_);
    ++idleWaiters_;
    while (taken_ != 0 && freed_.WaitUntil(mu_, deadline)) {}
    --idleWaiters_;
    return taken_;
  }
  void WaitIdle() EXCLUDES(mu_) {
    sys::MutexLock lock(mu_);
    ++idleWaiters_;
    while (taken_ != 0) freed_.Wait(mu_);
    --idleWaiters_;
  }

 private:
  using Clock = std::chrono::steady_clock;

  size_t freeSlots() const REQUIRES(mu_) { return static_cast<size_t>(count_ - taken_); }

  // False when the deadline passed first.
  bool waitFree(size_t least, Clock::time_point deadline) REQUIRES(mu_) {
    const size_t want = std::max<size_t>(1, std::min(least, static_cast<size_t>(count_)));
    takerWants_ = want;
    bool inTime = true;
    while (freeSlots() < want && inTime) {
      if (deadline == Clock::time_point::max()) {
        freed_.Wait(mu_);
      } else {
        inTime = freed_.WaitUntil(mu_, deadline);
      }
    }
    takerWants_ = 0;
    return freeSlots() >= want;
  }

  size_t takeUpTo(size_t most, std::vector<Record*>* out) REQUIRES(mu_) {
    size_t n = 0;
    while (n < most && freeSlots() > 0) {
      out->push_back(&takeOne());
      ++n;
    }
    return n;
  }

  // A free slot's record: a free one, or a new one. With a slot free; a
  // record is taken with every slot, so at most count_ are made.
  Record& takeOne() REQUIRES(mu_) {
    ++taken_;
    if (free_.empty()) {
      made_.push_back(make_());
      return *made_.back();
    }
    Record* r = free_.back();
    free_.pop_back();
    return *r;
  }

  const int32_t count_;
  const Make make_;

  sys::Mutex mu_;
  sys::CondVar freed_;  // the taker and the idle waiters
  int32_t taken_ GUARDED_BY(mu_) = 0;
  size_t takerWants_ GUARDED_BY(mu_) = 0;  // free slots the waiting taker needs (0: none waits)
  int idleWaiters_ GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<Record>> made_ GUARDED_BY(mu_);  // every record made
  std::vector<Record*> free_ GUARDED_BY(mu_);
};

}  // namespace kestrel::coord
