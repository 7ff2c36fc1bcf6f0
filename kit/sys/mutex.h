// The mutex of the whole tree, annotated so that clang checks every use of
// what it guards (see thread_annotations.h): Mutex, MutexLock (held for a
// scope, may be let go of and taken again inside it), CondVar (waits on a
// Mutex), and ReaderLock / WriterLock for a reader-writer lock such as
// pagequeue::RWLock. Each costs what the std type it wraps costs, except
// that a Mutex found held is first tried again for a moment before its
// caller sleeps (see Mutex::lock).
//
// Waits take no predicate: a caller loops on its condition,
//   while (!quit_) cv_.Wait(mu_);
// so that the analysis sees the condition read with the mutex held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kit/sys/thread_annotations.h"

namespace kestrel::sys {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The standard's names, so that std::scoped_lock and friends accept it
  // too; inside the tree MutexLock is the way to hold it.
  // A mutex found held is tried again for about a microsecond before the
  // caller sleeps on it: the tree's locks are held for less than that (an
  // append, a task queue's push), and a sleep and its wake-up cost the
  // holder and the waiter several microseconds each, which is what made
  // appends from many I/O threads queue behind one another.
  void lock() ACQUIRE() {
    if (mu_.try_lock()) return;
    for (int i = 0; i < kSpins; ++i) {
      relax();
      if (mu_.try_lock()) return;
    }
    mu_.lock();
  }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  static constexpr int kSpins = 64;
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  std::mutex mu_;
};

// Holds `mu` from construction to the end of the scope, except between an
// Unlock and the next Lock.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable over a Mutex the caller holds. Each wait lets go of
// the mutex while it sleeps and holds it again when it returns; it may
// return without a notify, so callers loop on their condition.
class CondVar {
 public:
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  void Wait(Mutex& mu) REQUIRES(mu) {
    // The lock is adopted and handed back, not taken: the caller's hold
    // spans the wait, as the annotation says.
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }

  // False once `deadline` has passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }

 private:
  std::condition_variable cv_;
};

// Holds a reader-writer lock shared (ReaderLock) or exclusively (WriterLock)
// for the scope. `Lock` has lock_shared/unlock_shared and lock/unlock.
template <typename Lock>
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(Lock& l) ACQUIRE_SHARED(l) : l_(l) { l_.lock_shared(); }
  ~ReaderLock() RELEASE() { l_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  Lock& l_;
};

template <typename Lock>
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(Lock& l) ACQUIRE(l) : l_(l) { l_.lock(); }
  ~WriterLock() RELEASE() { l_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  Lock& l_;
};

}  // namespace kestrel::sys
