// SettleWindow: which of the items taken from a queue have been settled, so
// that the stored front never passes an item whose send is still open.
//
// Items [front, take) have been taken; each is settled once, in any order.
// The front is the lowest index not yet settled: it moves only over a run of
// settled items, so an item that stays open holds it back however many later
// items settle. A ring of bits, one per item from the front on, says which
// are settled; a bit is cleared when the front passes it, so every bit at or
// beyond `take` is zero. The ring starts small and doubles when the items
// out reach its size (only while an early item stays open for long).
//
// Indexes run up to the largest signed 64-bit value and then start at 0,
// i.e. they count modulo 2^63; ring positions (index mod capacity, a power
// of two) follow that wrap seamlessly.
//
// Not thread-safe: the file queue keeps it under its front lock. Settling a
// run of items costs one word operation per 64 items, so a batch of settles
// stays cheap.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace kestrel::pagequeue {

class SettleWindow {
 public:
  // Nothing out: front and take at `front`.
  void Reset(int64_t front) {
    std::fill(bits_.begin(), bits_.end(), 0);
    front_ = take_ = front;
  }

  // Takes the `n` items from the take position on and returns the index of
  // the first; they settle one by one.
  int64_t Take(uint64_t n = 1) {
    while (Out() + n > capacity()) grow();
    const int64_t index = take_;
    take_ = advance(take_, n);
    return index;
  }

  // Settles `index`. Returns true when the front moved. An index that is not
  // out (never taken, or settled already) changes nothing.
  bool Settle(int64_t index) {
    const uint64_t offset = distance(front_, index);
    if (offset >= Out()) return false;
    const uint64_t pos = position(index);
    uint64_t& word = bits_[pos >> 6];
    const uint64_t bit = uint64_t{1} << (pos & 63);
    if (word & bit) return false;
    word |= bit;
    if (offset != 0) return false;
    // The front item settled: pass every settled item from here on, a word
    // at a time. Bits at or beyond `take` are zero, so the run stops there.
    for (;;) {
      const uint64_t at = position(front_);
      uint64_t& w = bits_[at >> 6];
      const unsigned shift = static_cast<unsigned>(at & 63);
      const unsigned run = static_cast<unsigned>(std::countr_one(w >> shift));
      if (run == 0) break;
      const uint64_t mask = run == 64 ? ~uint64_t{0} : ((uint64_t{1} << run) - 1) << shift;
      w &= ~mask;
      front_ = advance(front_, run);
      if (shift + run < 64) break;  // the run ended inside this word
    }
    return true;
  }

  int64_t Front() const { return front_; }
  int64_t TakePosition() const { return take_; }
  // Items taken and not yet passed by the front.
  uint64_t Out() const { return distance(front_, take_); }

 private:
  static constexpr uint64_t kIndexMask = ~(uint64_t{1} << 63);  // indexes count modulo 2^63
  static constexpr uint64_t kFirstCapacity = 4096;

  static uint64_t distance(int64_t from, int64_t to) {
    return (static_cast<uint64_t>(to) - static_cast<uint64_t>(from)) & kIndexMask;
  }
  static int64_t advance(int64_t i, uint64_t n) {
    return static_cast<int64_t>((static_cast<uint64_t>(i) + n) & kIndexMask);
  }
  uint64_t capacity() const { return bits_.size() * 64; }
  uint64_t position(int64_t index) const { return static_cast<uint64_t>(index) & (capacity() - 1); }

  // Doubles the ring (or makes the first one); the items out keep their bits
  // at their positions in the larger ring.
  void grow() {
    const uint64_t newCapacity = bits_.empty() ? kFirstCapacity : capacity() * 2;
    std::vector<uint64_t> bigger(newCapacity / 64, 0);
    const uint64_t out = Out();
    for (uint64_t k = 0; k < out; ++k) {
      const int64_t index = advance(front_, k);
      const uint64_t from = position(index);
      if ((bits_[from >> 6] >> (from & 63)) & 1) {
        const uint64_t to = static_cast<uint64_t>(index) & (newCapacity - 1);
        bigger[to >> 6] |= uint64_t{1} << (to & 63);
      }
    }
    bits_ = std::move(bigger);
  }

  std::vector<uint64_t> bits_;
  int64_t front_ = 0;
  int64_t take_ = 0;
};

}  // namespace kestrel::pagequeue
