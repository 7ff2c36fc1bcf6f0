// Striped cells: the round-robin cell index and the scrape's sums.
#include "kit/metrics/cells.h"

namespace kestrel::metrics {

// Hands out cell indexes from one shared counter, 0 to 31 and then 0 again, and totals or zeroes a
// metric by walking its cells.
std::size_t AssignCellIndex() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) & (kCellCount - 1);
}

uint64_t StripedCells::Count() const {
  // Wraps as the cells do: 5 in one cell and 2^64 - 1 in another total 4.
  uint64_t total = 0;
  for (const Cell& c : cells_) total += c.count.load(std::memory_order_relaxed);
  return total;
}

double StripedCells::Sum() const {
  double total = 0;
  for (const Cell& c : cells_) total += c.sum.load(std::memory_order_relaxed);
  return total;
}

void StripedCells::Clear() {
  for (Cell& c : cells_) {
    c.count.store(0, std::memory_order_relaxed);
    c.sum.store(0, std::memory_order_relaxed);
  }
}

}  // namespace kestrel::metrics
