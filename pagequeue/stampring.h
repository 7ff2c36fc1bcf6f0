// StampRing: when the latest items were appended, finer than the index
// item's Unix seconds, kept in memory for the delivery latency.
//
// A ring of 2^bits entries; the entry of index i is i mod 2^bits and holds
// i's tag beside the stamp, so an entry overwritten by a later index (more
// than 2^bits items appended since) or never written (an item from before
// the process started) reads as absent, never as a wrong stamp.
//
// One writer at a time (the file queue's append lock), any number of
// readers, no lock: each entry is a small sequence lock whose sequence is the
// tag (0 while the entry is being written). A reader reads the tag, the
// stamp, then the tag again, and trusts the stamp only when both tags are the
// one it looks for; tags never repeat, as indexes do not.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace kestrel::pagequeue {

class StampRing {
 public:
  explicit StampRing(int bits) : mask_((uint64_t{1} << bits) - 1), entries_(std::make_unique<Entry[]>(mask_ + 1)) {}

  // `index` is never negative.
  void Put(int64_t index, int64_t stamp) {
    Entry& e = entries_[static_cast<uint64_t>(index) & mask_];
    e.tag.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    e.stamp.store(stamp, std::memory_order_relaxed);
    e.tag.store(tagOf(index), std::memory_order_release);
  }

  // The stamp Put for `index`, if the ring still holds it.
  std::optional<int64_t> Get(int64_t index) const {
    const Entry& e = entries_[static_cast<uint64_t>(index) & mask_];
    const uint64_t tag = tagOf(index);
    if (e.tag.load(std::memory_order_acquire) != tag) return std::nullopt;
    const int64_t stamp = e.stamp.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (e.tag.load(std::memory_order_relaxed) != tag) return std::nullopt;
    return stamp;
  }

 private:
  struct Entry {
    std::atomic<uint64_t> tag{0};  // index + 1; 0: empty or being written
    std::atomic<int64_t> stamp{0};
  };
  static uint64_t tagOf(int64_t index) { return static_cast<uint64_t>(index) + 1; }

  const uint64_t mask_;
  const std::unique_ptr<Entry[]> entries_;
};

}  // namespace kestrel::pagequeue
