// The index pages an item range covers.
#include "pagequeue/indexrange.h"

#include <algorithm>

namespace kestrel::pagequeue {

// Cuts a half-open item range into slot ranges per index page, using shifts. The single-page
// function clips the range to one page; the list function calls it from the first item's page to
// the last item's.
std::optional<IndexPageSpan> IndexPageSpanOn(int64_t page, int64_t from, int64_t to, int64_t itemsPerPageLog2) {
  if (to <= from || page < from >> itemsPerPageLog2 || page > (to - 1) >> itemsPerPageLog2) return std::nullopt;
  const int64_t first = page << itemsPerPageLog2;
  const int64_t perPage = int64_t{1} << itemsPerPageLog2;
  return IndexPageSpan{page, std::max(from, first) - first, std::min(to, first + perPage) - first};
}

std::vector<IndexPageSpan> IndexPageSpans(int64_t from, int64_t to, int64_t itemsPerPageLog2) {
  std::vector<IndexPageSpan> spans;
  if (to <= from) return spans;
  for (int64_t page = from >> itemsPerPageLog2; page <= (to - 1) >> itemsPerPageLog2; ++page) {
    // Each page within the loop's bounds holds an item, so the optional has a value.
    spans.push_back(*IndexPageSpanOn(page, from, to, itemsPerPageLog2));
  }
  return spans;
}

}  // namespace kestrel::pagequeue
