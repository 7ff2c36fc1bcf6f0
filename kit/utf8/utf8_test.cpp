// SequenceLength at the edges of each form: the first and last code points
// of every length, and each way a sequence is not well formed.
#include "kit/utf8/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kestrel::utf8 {
namespace {

std::size_t lengthOf(std::string_view s, std::size_t n) {
  return SequenceLength(reinterpret_cast<const unsigned char*>(s.data()), n);
}

TEST(UTF8SequenceLength, EdgesOfEachForm) {
  struct Case {
    const char* what;
    std::string_view bytes;
    std::size_t want;
  };
  const Case cases[] = {
      {"ASCII", "a", 1},
      {"NUL", std::string_view("\0", 1), 1},
      {"U+0080", "\xC2\x80", 2},
      {"U+07FF", "\xDF\xBF", 2},
      {"U+0800", "\xE0\xA0\x80", 3},
      {"U+D7FF", "\xED\x9F\xBF", 3},
      {"U+E000", "\xEE\x80\x80", 3},
      {"U+FFFD", "\xEF\xBF\xBD", 3},
      {"U+FFFF", "\xEF\xBF\xBF", 3},
      {"U+10000", "\xF0\x90\x80\x80", 4},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4},
      {"continuation byte", "\x80", 0},
      {"overlong 2 (C0)", "\xC0\x80", 0},
      {"overlong 2 (C1)", "\xC1\xBF", 0},
      {"overlong 3", "\xE0\x9F\xBF", 0},
      {"overlong 4", "\xF0\x8F\xBF\xBF", 0},
      {"high surrogate", "\xED\xA0\x80", 0},
      {"low surrogate", "\xED\xBF\xBF", 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"F5 lead", "\xF5\x80\x80\x80", 0},
      {"FF", "\xFF", 0},
      {"second byte not a continuation", "\xE2\x28\xA1", 0},
      {"third byte not a continuation", "\xE2\x82\x28", 0},
      {"fourth byte not a continuation", "\xF0\x9F\x98\x28", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lengthOf(c.bytes, c.bytes.size()), c.want) << c.what;
  }
}

// A sequence that runs past the bytes available is not read beyond them:
// the same bytes are well formed when all are offered.
TEST(UTF8SequenceLength, CutShortByTheEnd) {
  struct Case {
    std::string_view bytes;
    std::size_t offered;
  };
  const Case cases[] = {
      {"\xC3\xA9", 1}, {"\xE2\x82\xAC", 1}, {"\xE2\x82\xAC", 2}, {"\xF0\x9F\x98\x80", 2}, {"\xF0\x9F\x98\x80", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lengthOf(c.bytes, c.offered), 0u) << c.bytes << " offered " << c.offered;
    EXPECT_EQ(lengthOf(c.bytes, c.bytes.size()), c.bytes.size()) << c.bytes;
  }
}

}  // namespace
}  // namespace kestrel::utf8
