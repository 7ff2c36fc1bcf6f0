// Striped cells: the storage behind the metrics that many threads update at
// once (the counters, gauges and summaries of the collector table). Each
// thread adds to a cell of its own, on a cache line of its own, so that
// updates from the event loops do not move one line between cores; a scrape
// sums the cells.
//
// A thread is given its cell at its first update, round-robin over the
// cells; with more threads than cells, some share one, which stays correct
// (every cell is atomic) and only costs what a shared line costs.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kestrel::metrics {

// 32: more than the event loops and the service's own threads that update
// metrics (up to 8 and a few more loops, the buffer's, the producer's), and a
// power of two, so that the round-robin index wraps by a mask. Each striped
// metric costs 32 lines (2 KiB), a few dozen metrics some 60 KiB, and a
// scrape reads 32 lines per metric, which is nothing at scrape rates.
inline constexpr std::size_t kCellCount = 32;
static_assert((kCellCount & (kCellCount - 1)) == 0, "the cell index wraps by a mask");

// One line's worth: an integer count and a sum of doubles. The count wraps
// modulo 2^64, so a gauge adds -1 as 2^64 - 1 and reads its total as a
// signed value.
struct alignas(64) Cell {
  std::atomic<uint64_t> count{0};
  std::atomic<double> sum{0};
};
static_assert(sizeof(Cell) == 64, "one cell per cache line");

// Gives out the next cell index, round-robin; called once per thread.
std::size_t AssignCellIndex();

// The calling thread's cell index; 0 until assigned, else the index plus one,
// so that its initializer is a constant and reading it needs no guard.
inline thread_local std::size_t threadCellPlusOne = 0;

inline std::size_t ThisThreadCell() {
  if (threadCellPlusOne == 0) [[unlikely]]
    threadCellPlusOne = AssignCellIndex() + 1;
  return threadCellPlusOne - 1;
}

// The cells of one metric. Updates are relaxed: a scrape needs each cell's
// own value, not an order between cells, and may see two cells (or the count
// and the sum) of slightly different moments.
class StripedCells {
 public:
  void AddCount(uint64_t n) { mine().count.fetch_add(n, std::memory_order_relaxed); }
  void AddSum(double v) { mine().sum.fetch_add(v, std::memory_order_relaxed); }
  void Add(uint64_t n, double v) {
    Cell& c = mine();
    c.count.fetch_add(n, std::memory_order_relaxed);
    c.sum.fetch_add(v, std::memory_order_relaxed);
  }

  // The totals at a scrape.
  uint64_t Count() const;
  double Sum() const;
  // Zeroes every cell; not atomic with updates made meanwhile.
  void Clear();

 private:
  Cell& mine() { return cells_[ThisThreadCell()]; }

  std::array<Cell, kCellCount> cells_;
};

}  // namespace kestrel::metrics
