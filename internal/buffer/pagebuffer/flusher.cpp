// The buffer's group commit.
#include "internal/buffer/pagebuffer/flusher.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace kestrel::pagebuffer {

Flusher::Flusher(Clock::duration interval, Steps steps, Instruments instruments, Clock::duration gatherCap)
    : interval_(interval), steps_(std::move(steps)), instruments_(std::move(instruments)), gatherCap_(gatherCap) {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "buffer-flush");
    run();
  });
}

Flusher::~Flusher() {
  {
    sys::MutexLock lock(mu_);
    quit_ = true;
  }
  wakeCv_.NotifyAll();
  thread_.join();
}

void Flusher::WhenStored(buffer::Stored done) {
  sys::MutexLock lock(mu_);
  if (quit_) {
    lock.Unlock();
    done(Error("the local queue is closing"));
    return;
  }
  waiters_.push_back(std::move(done));
  // The flusher sleeps only with no waiter, or in a gather: the first one,
  // or the one the gather waits for, wakes it.
  if (waiters_.size() == 1 || waiters_.size() == gatherTarget_) wakeCv_.NotifyOne();
}

Error Flusher::Sync() {
  sys::MutexLock lock(mu_);
  if (quit_) return Error("the local queue is closing");
  const uint64_t ticket = ++asked_;
  wakeCv_.NotifyOne();
  while (answered_ < ticket) syncedCv_.Wait(mu_);
  return answer_;
}

void Flusher::run() {
  std::vector<buffer::Stored> batch;  // keeps its capacity from flush to flush
  Clock::time_point nextTick = Clock::now() + interval_;
  sys::MutexLock lock(mu_);
  for (;;) {
    while (!quit_ && waiters_.empty() && asked_ == answered_) {
      if (!wakeCv_.WaitUntil(mu_, nextTick)) break;
    }
    const bool tick = Clock::now() >= nextTick;
    const bool stopping = quit_;
    const uint64_t asked = asked_;
    const bool full = asked != answered_;
    if (!stopping && !tick && !full && waiters_.empty()) continue;
    batch.swap(waiters_);
    lock.Unlock();
    // The front waits for a tick, a Sync or the stop, so that it never
    // delays the next waiters' flush; it lags by at most an interval.
    const Clock::time_point start = Clock::now();
    const Error err = flush(batch, tick || stopping || full);
    const Clock::duration took = Clock::now() - start;
    const size_t answered = batch.size();
    batch.clear();
    lock.Lock();
    // Ticks keep their pace from one start to the next, so what a power
    // cut can lose is an interval and one flush, however long the flush
    // before it took; a flush longer than an interval starts the next at
    // once.
    if (tick) nextTick = std::max(nextTick + interval_, Clock::now());
    if (full) {
      answered_ = asked;
      answer_ = err;
      syncedCv_.NotifyAll();
    }
    if (stopping && waiters_.empty() && asked_ == answered_) return;
    if (!err && answered > 0) gather(answered, took);
  }
}

void Flusher::gather(size_t answered, Clock::duration took) {
  const Clock::time_point until = Clock::now() + std::min(took, gatherCap_);
  gatherTarget_ = waiters_.size() + answered;
  while (!quit_ && asked_ == answered_ && waiters_.size() < gatherTarget_) {
    if (!wakeCv_.WaitUntil(mu_, until)) break;
  }
  gatherTarget_ = 0;
}

Error Flusher::flush(const std::vector<buffer::Stored>& waiters, bool front) {
  const Clock::time_point start = Clock::now();
  Result<bool> appended = steps_.appends();
  Error err = appended ? Error() : appended.error();
  for (const buffer::Stored& done : waiters) done(err);
  bool wrote = appended && *appended;
  if (!err && front) {
    Result<bool> stored = steps_.front();
    if (stored) {
      wrote = wrote || *stored;
    } else {
      err = stored.error();
    }
  }
  if (wrote || err) {
    instruments_.flushes.Increment();
    instruments_.duration.Observe(std::chrono::duration<double>(Clock::now() - start).count());
  }
  if (!waiters.empty()) instruments_.requests.Observe(static_cast<double>(waiters.size()));
  if (err && instruments_.failed) instruments_.failed(err);
  return err;
}

}  // namespace kestrel::pagebuffer
