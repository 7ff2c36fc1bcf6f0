// RWLock: a reader-writer lock that lets a waiting writer in before new
// readers, so that a steady stream of readers (appends) cannot starve a
// writer (the queue's Open, Gc and Close; the adapter's collections). glibc's std::shared_mutex prefers
// readers and gives no such promise.
//
// Readers count themselves in cells of their own: a thread is given one of
// kCells cache lines at its first use (round-robin; more threads than cells
// share one, which stays correct), so that appends from many cores take and
// leave the lock without moving a shared line between them (one count on
// one line cost every append a transfer of that line at 8 cores). A reader
// adds itself to its cell and then looks at `writer_`; a writer sets
// `writer_` and then waits until every cell is empty. All four are
// sequentially consistent, so either the reader sees the writer (and steps
// back out, and waits for it) or the writer sees the reader (and waits for
// it to leave): never both inside. Writers queue behind one another on a
// mutex. A capability for the lock annotations: held through
// sys::ReaderLock (shared) and sys::WriterLock (exclusive), it guards
// members as a sys::Mutex does.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kit/sys/mutex.h"

namespace kestrel::pagequeue {

class CAPABILITY("mutex") RWLock {
 public:
  void lock_shared() ACQUIRE_SHARED() {
    Cell& cell = cells_[threadCell()];
    for (;;) {
      cell.readers.fetch_add(1);
      if (!writer_.load()) return;
      // A writer holds the lock or waits for it: out again, and wait for it.
      leave(cell);
      sys::MutexLock lock(sleepMu_);
      while (writer_.load()) sleepCv_.Wait(sleepMu_);
    }
  }

  void unlock_shared() RELEASE_SHARED() { leave(cells_[threadCell()]); }

  // `writerMu_` is held from lock() to unlock(), across two functions, which
  // the analysis cannot follow.
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    writerMu_.lock();
    writer_.store(true);
    sys::MutexLock lock(sleepMu_);
    while (anyReader()) sleepCv_.Wait(sleepMu_);
  }

  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    writer_.store(false);
    wakeAll();
    writerMu_.unlock();
  }

 private:
  static constexpr std::size_t kCells = 32;  // a power of two: the index wraps by a mask
  struct alignas(64) Cell {
    std::atomic<int64_t> readers{0};
  };

  static std::size_t threadCell() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) & (kCells - 1);
    return mine;
  }

  bool anyReader() const {
    for (const Cell& c : cells_) {
      if (c.readers.load() != 0) return true;
    }
    return false;
  }

  // A reader out of its cell; a writer waiting for the readers to leave is
  // woken (writers are rare: readers pay one load of `writer_` here).
  void leave(Cell& cell) {
    cell.readers.fetch_sub(1);
    if (writer_.load()) wakeAll();
  }

  // The state changes outside sleepMu_; taking sleepMu_ before notifying
  // makes sure a waiter has either seen the new state or is already asleep
  // on sleepCv_.
  void wakeAll() {
    { sys::MutexLock guard(sleepMu_); }
    sleepCv_.NotifyAll();
  }

  std::array<Cell, kCells> cells_;
  alignas(64) std::atomic<bool> writer_{false};  // a writer holds the lock or waits for the readers to leave
  sys::Mutex writerMu_;                          // one writer at a time announces itself
  sys::Mutex sleepMu_;                           // sleeping readers and the announced writer
  sys::CondVar sleepCv_;
};

}  // namespace kestrel::pagequeue
