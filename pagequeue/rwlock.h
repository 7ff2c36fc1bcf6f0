// RWLock: a reader-writer lock that lets a waiting writer in before new
// readers, so that a steady stream of readers (appends) cannot starve a
// writer (the queue's Open, Gc and Close; the adapter's collections). glibc's std::shared_mutex prefers
// readers and gives no such promise.
//
// Readers take and leave the lock with one atomic operation when no writer
// is around; writers queue behind one another on a mutex, announce
// themselves, and wait for the readers inside to leave. A capability for
// the lock annotations: held through sys::ReaderLock (shared) and
// sys::WriterLock (exclusive), it guards members as a sys::Mutex does.
#pragma once

#include <atomic>
#include <cstdint>

#include "kit/sys/mutex.h"

namespace kestrel::pagequeue {

class CAPABILITY("mutex") RWLock {
 public:
  void lock_shared() ACQUIRE_SHARED() {
    if (tryAddReader()) return;
    sys::MutexLock lock(sleepMu_);
    while (!tryAddReader()) sleepCv_.Wait(sleepMu_);
  }

  void unlock_shared() RELEASE_SHARED() {
    const uint32_t prev = state_.fetch_sub(1, std::memory_order_release);
    if ((prev & kReaderMask) == 1 && (prev & kWriterWaiting) != 0) wakeAll();
  }

  // `writerMu_` is held from lock() to unlock(), across two functions, which
  // the analysis cannot follow.
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    writerMu_.lock();
    state_.fetch_or(kWriterWaiting, std::memory_order_relaxed);
    sys::MutexLock lock(sleepMu_);
    for (;;) {
      uint32_t expected = kWriterWaiting;  // announced, and no reader left inside
      if (state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      sleepCv_.Wait(sleepMu_);
    }
  }

  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    state_.store(0, std::memory_order_release);
    wakeAll();
    writerMu_.unlock();
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;         // a writer holds the lock
  static constexpr uint32_t kWriterWaiting = 1u << 30;  // a writer waits for readers to leave
  static constexpr uint32_t kReaderMask = kWriterWaiting - 1;

  bool tryAddReader() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & (kWriter | kWriterWaiting)) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  // The state changes outside sleepMu_; taking sleepMu_ before notifying
  // makes sure a waiter has either seen the new state or is already asleep
  // on sleepCv_.
  void wakeAll() {
    { sys::MutexLock guard(sleepMu_); }
    sleepCv_.NotifyAll();
  }

  std::atomic<uint32_t> state_{0};  // reader count | kWriterWaiting | kWriter
  sys::Mutex writerMu_;             // one writer at a time announces itself
  sys::Mutex sleepMu_;              // sleeping readers and the announced writer
  sys::CondVar sleepCv_;
};

}  // namespace kestrel::pagequeue
