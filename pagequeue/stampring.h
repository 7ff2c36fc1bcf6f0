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

  // `index` is never negative. Every access is sequentially consistent (no
  // fences, which the thread sanitizer does not follow): a reader whose
  // stamp load read a later writer's stamp reads that writer's 0 tag, or a
  // later tag, in its second tag load. On x86 this costs the writer three
  // exchanges (a few ns each, under a lock it holds anyway); loads stay plain.
  void Put(int64_t index, int64_t stamp) {
    Entry& e = entries_[static_cast<uint64_t>(index) & mask_];
    e.tag.store(0);
    e.stamp.store(stamp);
    e.tag.store(tagOf(index));
  }

  // The stamp Put for `index`, if the ring still holds it.
  std::optional<int64_t> Get(int64_t index) const {
    const Entry& e = entries_[static_cast<uint64_t>(index) & mask_];
    const uint64_t tag = tagOf(index);
    if (e.tag.load() != tag) return std::nullopt;
    const int64_t stamp = e.stamp.load();
    if (e.tag.load() != tag) return std::nullopt;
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
