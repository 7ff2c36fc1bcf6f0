// Which index pages, and which of their slots, an item range covers.
#include "pagequeue/indexrange.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace kestrel::pagequeue {
namespace {

// Checks the span arithmetic against slots worked out by hand, mostly on pages of four items, then
// the byte offsets and the wrap of the counter.
TEST(IndexRangeTest, SpansOfItemRanges) {
  struct Case {
    int64_t from, to, log2;
    std::vector<IndexPageSpan> spans;
  };
  // At log2 = 2, [3, 9) takes slot 3 of page 0, all of page 1 and slot 0 of page 2.
  const std::vector<Case> cases = {
      {0, 0, 2, {}},
      {5, 3, 2, {}},
      {0, 4, 2, {{0, 0, 4}}},
      {6, 7, 2, {{1, 2, 3}}},
      {3, 9, 2, {{0, 3, 4}, {1, 0, 4}, {2, 0, 1}}},
      {4, 8, 2, {{1, 0, 4}}},
      {0, 3, 0, {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}}},
      {131071, 131073, 17, {{0, 131071, 131072}, {1, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "[" << c.from << ", " << c.to << ") at 2^" << c.log2);
    EXPECT_EQ(IndexPageSpans(c.from, c.to, c.log2), c.spans);
  }
}

TEST(IndexRangeTest, SpanOnOnePageOfAFarReachingRange) {
  // A damaged head may reach 2^40 items: only the page asked about counts.
  const int64_t far = int64_t{1} << 40;
  EXPECT_EQ(IndexPageSpanOn(5, 6, far, 2), std::optional<IndexPageSpan>({5, 0, 4}));
  // Page 1 holds items 4 to 7; starting at item 6 leaves slots 2 and 3.
  EXPECT_EQ(IndexPageSpanOn(1, 6, far, 2), std::optional<IndexPageSpan>({1, 2, 4}));
  EXPECT_EQ(IndexPageSpanOn(0, 6, far, 2), std::nullopt);
  // `to` is exclusive: item 8 would open page 2, but the last item is 7.
  EXPECT_EQ(IndexPageSpanOn(2, 6, 8, 2), std::nullopt);
  EXPECT_EQ(IndexPageSpanOn(1, 6, 6, 2), std::nullopt);
}

TEST(IndexRangeTest, BytesOfASpanAreWholeIndexItems) {
  const IndexPageSpan span{1, 2, 3};
  // Slots are 32 bytes here: 2 * 32 and 3 * 32.
  EXPECT_EQ(span.BeginByte(), 64);
  EXPECT_EQ(span.EndByte(), 96);
}

TEST(IndexRangeTest, NextIndexWrapsAtTheEnd) {
  EXPECT_EQ(NextIndex(0), 1);
  EXPECT_EQ(NextIndex(std::numeric_limits<int64_t>::max()), 0);
}

}  // namespace
}  // namespace kestrel::pagequeue
