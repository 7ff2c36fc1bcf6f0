// Big-endian integer helpers.
#include "pagequeue/ints.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace kestrel::pagequeue {
namespace {

// Each value is checked in both directions against bytes spelled out by hand, so matching mistakes
// in PutInt64 and GetInt64 cannot cancel out.
TEST(IntsTest, Int64IsBigEndianTwosComplement) {
  struct Case {
    int64_t value;
    std::array<uint8_t, 8> bytes;
  };
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, {0, 0, 0, 0, 0, 0, 0, 1}},
      {-1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
      {std::numeric_limits<int64_t>::min(), {0x80, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 8> buf{};
    PutInt64(buf.data(), c.value);
    EXPECT_EQ(buf, c.bytes) << c.value;
    EXPECT_EQ(GetInt64(c.bytes.data()), c.value) << c.value;
  }
}

TEST(IntsTest, Int32IsBigEndianTwosComplement) {
  uint8_t buf[4];
  PutInt32(buf, 0x7FFFFFFF);
  EXPECT_EQ(GetInt32(buf), 0x7FFFFFFF);
  EXPECT_EQ(buf[0], 0x7F);
  // Read as an unsigned number this is 0xFFFFFFFE; the cast to int32_t turns it into -2.
  const uint8_t minusTwo[4] = {0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(GetInt32(minusTwo), -2);
}

TEST(IntsTest, CountersRoundTripThroughAlignedStores) {
  // StoreCounter needs an 8-aligned address, which alignas(8) gives at offset 8 too.
  alignas(8) uint8_t page[16] = {};
  StoreCounter(page + 8, 0x1122334455667788, std::memory_order_release);
  EXPECT_EQ(page[8], 0x11);
  EXPECT_EQ(page[15], 0x88);
  EXPECT_EQ(LoadCounter(page + 8), 0x1122334455667788);
  // The plain read agrees with the atomic one, so both pairs of helpers share one byte layout.
  EXPECT_EQ(GetInt64(page + 8), 0x1122334455667788);
}

}  // namespace
}  // namespace kestrel::pagequeue
