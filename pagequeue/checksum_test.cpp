// Crc32c against published check values, and its two ways against each other.
#include "pagequeue/checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kestrel::pagequeue {
namespace {

TEST(Crc32cTest, PublishedCheckValues) {
  struct Case {
    std::string bytes;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000},
      {"123456789", 0xE3069283},
      {std::string(32, '\0'), 0x8A9136AA},
      {std::string(32, '\xFF'), 0x62A8AB43},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Crc32c(c.bytes.data(), c.bytes.size()), c.crc) << c.bytes.size();
    EXPECT_EQ(Crc32cByTable(c.bytes.data(), c.bytes.size()), c.crc) << c.bytes.size();
  }
}

// Every length around the 8-byte steps of the instruction, at every
// alignment of the start.
TEST(Crc32cTest, BothWaysAgree) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(600);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t start = 0; start < 8; ++start) {
    for (size_t len = 0; len < 300; ++len) {
      ASSERT_EQ(Crc32c(buf.data() + start, len), Crc32cByTable(buf.data() + start, len)) << start << " " << len;
    }
  }
}

}  // namespace
}  // namespace kestrel::pagequeue
