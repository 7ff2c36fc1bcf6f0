// Index page spans: which index pages a range of item indexes covers, and
// which slots of each. Appends, the sync of the page files, their write-back
// hint and the drop of a torn tail all walk item ranges this way.
//
// Contract: pure functions; no lock, any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "pagequeue/indexitem.h"

namespace kestrel::pagequeue {

// The index after `i`. Counters run up to the largest signed 64-bit value
// and then start at 0. The file queue's index checks and the settle window
// follow that wrap; Size and IsEmpty compare the counters plainly and would
// not, nor do the spans below. The wrap is out of reach: at a million
// appends a second it comes after about 292,000 years.
inline int64_t NextIndex(int64_t i) { return i == std::numeric_limits<int64_t>::max() ? 0 : i + 1; }

// The slots [begin, end) of index page `page`, counted from its first slot.
struct IndexPageSpan {
  int64_t page = 0;
  int64_t begin = 0;
  int64_t end = 0;
  int64_t BeginByte() const { return begin * IndexItemLayout::kSize; }
  int64_t EndByte() const { return end * IndexItemLayout::kSize; }
  friend bool operator==(const IndexPageSpan&, const IndexPageSpan&) = default;
};

// The span of the items [from, to) on index page `page`, with
// 2^itemsPerPageLog2 items per index page; none when the page holds none of
// them. For a walk over the pages that exist, when the range may reach far
// past them (a damaged head).
std::optional<IndexPageSpan> IndexPageSpanOn(int64_t page, int64_t from, int64_t to, int64_t itemsPerPageLog2);

// The spans of every index page the items [from, to) cover, in page order;
// none when `to` <= `from`.
std::vector<IndexPageSpan> IndexPageSpans(int64_t from, int64_t to, int64_t itemsPerPageLog2);

}  // namespace kestrel::pagequeue
