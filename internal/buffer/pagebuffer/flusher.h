// Flusher: the buffer's group commit, one thread that makes what was
// appended durable for everyone waiting at once.
//
// Under SyncPolicy::kAlways, each acknowledgement waits (WhenStored) for a
// flush that began after its append; the waiters that gather while a flush
// runs are answered together by the next one, so a flush costs its syncs
// once for all of them, and no appender ever syncs or waits on its own
// thread. Under kInterval the thread begins a flush every SyncOptions::interval
// (counted from one start to the next) and nobody waits. In both, the interval tick also covers what nobody waits
// for (the dispatcher's and the replay's re-appends) and stores the front;
// Sync asks for a flush at once and waits for it.
//
// A flush: the appends (data, index items, head: Steps::appends), then the
// waiters of this flush are answered, then, on a tick, a Sync or the stop,
// the front (Steps::front). A failed flush answers its waiters with the
// error and leaves its range to the next flush.
//
// The gather. The clients a flush answered mostly push again at once. A
// flush that starts while they are on their way leaves them for the one
// after, so a steady load splits into two groups that take turns, each
// waiting for two flushes, and a flush covers half of the clients. So after
// a flush that answered waiters, the next one waits until as many waiters
// have come as the previous flush answered on top of those waiting then, or
// until a span as long as that flush took (at most `gatherCap`) has passed,
// whichever comes first: a longer wait would cost more than the flush it
// saves. A Sync or the stop ends the gather at once; a failed flush or one
// that answered nobody starts none, so a lone push is flushed at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "internal/buffer/buffer.h"
#include "kit/metrics/metrix.h"
#include "kit/metrics/series.h"
#include "kit/result/result.h"
#include "kit/sys/mutex.h"
#include "kit/sys/thread_annotations.h"

namespace kestrel::pagebuffer {

class Flusher {
 public:
  using Clock = std::chrono::steady_clock;

  // What a flush does; each step returns whether it wrote anything.
  struct Steps {
    std::function<Result<bool>()> appends;
    std::function<Result<bool>()> front;
  };
  // Where a flush is counted; null handles are skipped.
  struct Instruments {
    metrics::Counter& flushes;                 // flushes that wrote something
    metrics::SumCountSummary& duration;        // seconds per such flush
    metrics::SumCountSummary& requests;        // waiters answered per flush that had any
    std::function<void(const Error&)> failed;  // a flush that failed
  };

  // The longest gather: a disk that stalls once does not hold the next
  // flush as long.
  static constexpr Clock::duration kGatherCap = std::chrono::milliseconds(2);

  // Starts the thread, which flushes every `interval` and whenever someone
  // waits.
  Flusher(Clock::duration interval, Steps steps, Instruments instruments, Clock::duration gatherCap = kGatherCap);
  // A last flush for whoever waits (and the front), then the thread ends.
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // `done` runs on the flusher thread after the next flush (see the file
  // comment); once the flusher stops, at once with an error.
  void WhenStored(buffer::Stored done) EXCLUDES(mu_);
  // A flush that begins after the call, front included; returns its error.
  Error Sync() EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  // After a flush that answered `answered` waiters in `took`: waits for the
  // gather (see the file comment).
  void gather(size_t answered, Clock::duration took) REQUIRES(mu_);
  Error flush(const std::vector<buffer::Stored>& waiters, bool front) EXCLUDES(mu_);

  const Clock::duration interval_;
  const Steps steps_;
  const Instruments instruments_;
  const Clock::duration gatherCap_;

  sys::Mutex mu_;
  sys::CondVar wakeCv_;    // the flusher: waiters, a Sync, the stop
  sys::CondVar syncedCv_;  // Sync callers: a flush they asked for ended
  std::vector<buffer::Stored> waiters_ GUARDED_BY(mu_);
  size_t gatherTarget_ GUARDED_BY(mu_) = 0;  // waiters that end the gather; 0: none runs
  uint64_t asked_ GUARDED_BY(mu_) = 0;       // Syncs asked for
  uint64_t answered_ GUARDED_BY(mu_) = 0;    // Syncs a finished flush covered
  Error answer_ GUARDED_BY(mu_);             // that flush's error
  bool quit_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace kestrel::pagebuffer
