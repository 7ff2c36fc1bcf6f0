// Big-endian integer helpers.
#include "pagequeue/ints.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kestrel::pagequeue {
namespace {

TEST(IntsTest, IntToBytesIsBigEndianTwosComplement) {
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
    EXPECT_EQ(IntToBytes(c.value), c.bytes) << c.value;
    EXPECT_EQ(BytesToInt(c.bytes), c.value) << c.value;
  }
}

TEST(IntsTest, ShortInputsReadAsZero) {
  const std::vector<uint8_t> seven(7, 0xFF);
  const std::vector<uint8_t> three(3, 0xFF);
  EXPECT_EQ(BytesToInt(seven), 0);
  EXPECT_EQ(BytesToInt32(three), 0);
  EXPECT_EQ(BytesToInt({}), 0);
}

TEST(IntsTest, Int32ReadsTheFirstFourBytes) {
  const std::vector<uint8_t> bytes = {0xFF, 0xFF, 0xFF, 0xFE, 9, 9};
  EXPECT_EQ(BytesToInt32(bytes), -2);
  uint8_t buf[4];
  PutInt32(buf, 0x7FFFFFFF);
  EXPECT_EQ(GetInt32(buf), 0x7FFFFFFF);
  EXPECT_EQ(buf[0], 0x7F);
}

TEST(IntsTest, CountersRoundTripThroughAlignedStores) {
  alignas(8) uint8_t page[16] = {};
  StoreCounter(page + 8, 0x1122334455667788, std::memory_order_release);
  EXPECT_EQ(page[8], 0x11);
  EXPECT_EQ(page[15], 0x88);
  EXPECT_EQ(LoadCounter(page + 8), 0x1122334455667788);
  EXPECT_EQ(GetInt64(page + 8), 0x1122334455667788);
}

}  // namespace
}  // namespace kestrel::pagequeue
