// The index item codec against bytes written out by hand.
#include "pagequeue/indexitem.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kestrel::pagequeue {
namespace {

using Bytes = std::array<uint8_t, IndexItemLayout::kSize>;

// One row serves both directions: `item` must encode to `bytes`, and `bytes` must decode to
// `item`.
struct CodecCase {
  const char* name;
  IndexItem item;
  Bytes bytes;
};

TEST(IndexItemTest, EncodesAndDecodesTheWrittenOutBytes) {
  const std::vector<CodecCase> cases = {
      {"checked",
       {1, 2, 3, 0xDEADBEEF, true, 0x0102030405060708},
       {0,         0,    0,    0,    0,        0,   0,   1,  /**/ 0, 0, 0, 2,
        /**/ 0,    0,    0,    3,    /**/ 1,   2,   3,   4,  5,      6, 7, 8,
        /**/ 0xDE, 0xAD, 0xBE, 0xEF, /**/ 'C', '3', '2', 'C'}},
      {"without a check word",
       {0x0A0B0C0D0E0F1011, 0x7FFFFFFF, 1, 0, false, 0},
       {0x0A,   0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, /**/ 0x7F, 0xFF, 0xFF, 0xFF, /**/ 0, 0, 0, 1,
        /**/ 0, 0,    0,    0,    0,    0,    0,    0,    /**/ 0,    0,    0,    0,    /**/ 0, 0, 0, 0}},
  };
  for (const CodecCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes written{};
    // Filled with a value other than zero, so a byte the encoder skips shows up, such as the four
    // zero mark bytes of the unchecked row.
    written.fill(0x55);
    EncodeIndexItem(c.item, written.data());
    EXPECT_EQ(written, c.bytes);
    // Decodes the bytes written out by hand, not `written`, so the same mistake in both directions
    // can't cancel out. The 9 would appear only in an error text.
    Result<IndexItem> read = DecodeIndexItem(9, c.bytes.data());
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(read->page, c.item.page);
    EXPECT_EQ(read->offset, c.item.offset);
    EXPECT_EQ(read->length, c.item.length);
    EXPECT_EQ(read->check, c.item.check);
    EXPECT_EQ(read->checked, c.item.checked);
    EXPECT_EQ(read->appendTime, c.item.appendTime);
  }
}

TEST(IndexItemTest, RefusesAnItemNeverWrittenOrDamaged) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  const Bytes zeros{};
  Bytes negativePage = zeros;
  // The top bit of the big-endian page makes it -2^63.
  negativePage[0] = 0x80;
  // Byte 15 is the low byte of the length. A length of 1 leaves the page as the only reason to
  // refuse.
  negativePage[15] = 1;
  Bytes negativeOffset = zeros;
  // The offset's bytes become FF 00 00 00, which is -16777216 as a signed 32-bit integer.
  negativeOffset[8] = 0xFF;
  negativeOffset[15] = 1;
  Bytes negativeLength = zeros;
  // Only the sign bit of the length is set, giving -2147483648; page and offset stay at a valid 0.
  negativeLength[12] = 0x80;
  const std::vector<Case> cases = {
      {"never written", zeros, "damaged index item 7: data page 0, offset 0, length 0"},
      {"negative page", negativePage, "damaged index item 7: data page -9223372036854775808, offset 0, length 1"},
      {"negative offset", negativeOffset, "damaged index item 7: data page 0, offset -16777216, length 1"},
      {"negative length", negativeLength, "damaged index item 7: data page 0, offset 0, length -2147483648"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<IndexItem> read = DecodeIndexItem(7, c.bytes.data());
    ASSERT_FALSE(read);
    // Comparing the whole text also checks the index passed in and the sign of each decoded field.
    EXPECT_EQ(read.error().Text(), c.text);
  }
}

}  // namespace
}  // namespace kestrel::pagequeue
