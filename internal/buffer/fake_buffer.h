// A Buffer for tests of its callers: it keeps what is appended and settled in
// memory, can refuse appends as a full disk would (and syncs as a failing
// one), and reports the size a test scripts. Nothing is ever delivered to a
// subscriber.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/buffer/buffer.h"
#include "kit/sys/mutex.h"

namespace kestrel::buffer {

class FakeBuffer final : public Buffer {
 public:
  Error Enqueue(std::string_view item) override {
    sys::MutexLock lock(mu_);
    if (refuse_) return Error("disk full");
    appended_.emplace_back(item);
    return Error();
  }
  Error EnqueueBatch(std::span<const std::string_view> items) override {
    sys::MutexLock lock(mu_);
    if (refuse_) return Error("disk full");
    appended_.insert(appended_.end(), items.begin(), items.end());
    return Error();
  }
  // Appends like Enqueue and records the first append's time it keeps.
  Error EnqueueAgain(std::string_view item, AppendTime first) override {
    if (Error err = Enqueue(item)) return err;
    sys::MutexLock lock(mu_);
    againTimes_.push_back(first);
    return Error();
  }
  void FreeSubscribe() override {}
  int64_t Size() const override {
    sys::MutexLock lock(mu_);
    return sizeFn_ ? sizeFn_() : static_cast<int64_t>(appended_.size());
  }
  Error Subscribe(Subscriber) override { return Error(); }
  void Settle(int64_t index) override {
    sys::MutexLock lock(mu_);
    settled_.push_back(index);
  }
  Error Sync() override {
    sys::MutexLock lock(mu_);
    return syncError_;
  }
  Error Persist() override {
    sys::MutexLock lock(mu_);
    ++persists_;
    return syncError_;
  }
  const std::string& Identity() const override { return identity_; }
  // Nothing waits for a flush, and no append time is kept.
  int64_t OldestAppendTime() override { return -1; }
  std::chrono::steady_clock::time_point LastAppendFailure() const override { return {}; }
  SyncPolicy Policy() const override { return SyncPolicy::kNone; }
  void WhenStored(Stored done) override { done(Error()); }

  // Appends fail (as on a full disk) while `refuse` holds.
  void Refuse(bool refuse) {
    sys::MutexLock lock(mu_);
    refuse_ = refuse;
  }
  // Sync and Persist answer `err` from now on.
  void FailSync(Error err) {
    sys::MutexLock lock(mu_);
    syncError_ = std::move(err);
  }
  // Size answers what `fn` returns (called with the buffer's lock held).
  void SetSize(std::function<int64_t()> fn) {
    sys::MutexLock lock(mu_);
    sizeFn_ = std::move(fn);
  }
  std::vector<std::string> Appended() const {
    sys::MutexLock lock(mu_);
    return appended_;
  }
  // The first append times EnqueueAgain received, in order.
  std::vector<AppendTime> AgainTimes() const {
    sys::MutexLock lock(mu_);
    return againTimes_;
  }
  std::vector<int64_t> Settled() const {
    sys::MutexLock lock(mu_);
    return settled_;
  }
  int Persists() const {
    sys::MutexLock lock(mu_);
    return persists_;
  }

 private:
  mutable sys::Mutex mu_;
  bool refuse_ GUARDED_BY(mu_) = false;
  std::vector<std::string> appended_ GUARDED_BY(mu_);
  std::vector<int64_t> settled_ GUARDED_BY(mu_);
  std::vector<AppendTime> againTimes_ GUARDED_BY(mu_);
  Error syncError_ GUARDED_BY(mu_);  // what Sync and Persist answer
  int persists_ GUARDED_BY(mu_) = 0;
  const std::string identity_ = "0123456789abcdef0123456789abcdef";
  std::function<int64_t()> sizeFn_ GUARDED_BY(mu_);
};

}  // namespace kestrel::buffer
