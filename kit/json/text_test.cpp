// Tests of the JSON number readers and the UTF-8 repair.
#include "kit/json/text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

namespace kestrel::json {
namespace {

// Runs the number readers and the UTF-8 functions over tables of texts, and compares the reading
// of short decimals with std::from_chars on random input. A table row gives a text and the result
// it must yield. For numbers the status is checked first, and the value only where the expected
// status is kOk, because the readers leave the target alone otherwise. The tests share no state
// and may run in any order.
TEST(ParseJSONNumber, Integers) {
  struct Case {
    const char* text;
    NumberStatus status64, status32;
    int64_t value;
  } cases[] = {
      {"0", NumberStatus::kOk, NumberStatus::kOk, 0},
      {"-0", NumberStatus::kOk, NumberStatus::kOk, 0},
      {"2147483647", NumberStatus::kOk, NumberStatus::kOk, 2147483647},
      {"-2147483648", NumberStatus::kOk, NumberStatus::kOk, -2147483648LL},
      {"2147483648", NumberStatus::kOk, NumberStatus::kOutOfRange, 2147483648LL},
      {"9223372036854775807", NumberStatus::kOk, NumberStatus::kOutOfRange, INT64_MAX},
      {"-9223372036854775808", NumberStatus::kOk, NumberStatus::kOutOfRange, INT64_MIN},
      {"9223372036854775808", NumberStatus::kOutOfRange, NumberStatus::kOutOfRange, 0},
      {"-9223372036854775809", NumberStatus::kOutOfRange, NumberStatus::kOutOfRange, 0},
      {"1.0", NumberStatus::kNotInteger, NumberStatus::kNotInteger, 0},
      {"1e0", NumberStatus::kNotInteger, NumberStatus::kNotInteger, 0},
      {"1E+2", NumberStatus::kNotInteger, NumberStatus::kNotInteger, 0},
  };
  for (const Case& c : cases) {
    // No row expects 99, so a reader that returned kOk without storing a result would fail the
    // value check.
    int64_t v64 = 99;
    int32_t v32 = 99;
    EXPECT_EQ(ParseJSONInt64(c.text, &v64), c.status64) << c.text;
    EXPECT_EQ(ParseJSONInt32(c.text, &v32), c.status32) << c.text;
    if (c.status64 == NumberStatus::kOk) {
      EXPECT_EQ(v64, c.value) << c.text;
    }
    // One value column serves both widths: 2147483648 is compared as 64 bits, while its
    // kOutOfRange status for 32 bits skips the comparison here.
    if (c.status32 == NumberStatus::kOk) {
      EXPECT_EQ(v32, c.value) << c.text;
    }
  }
}

// std::from_chars reports overflow and underflow with the same error, so the rows with extreme
// exponents cover both. 0.001e99999 has its first significant digit at 10^-3, and -3 + 99999 is
// not negative, so it overflows; 100000e-999999 starts at 10^5, and 5 - 999999 is negative, so it
// reads as zero.
TEST(ParseJSONNumber, Floats) {
  struct Case {
    const char* text;
    NumberStatus status;
    float value;
  } cases[] = {
      {"0.1", NumberStatus::kOk, 0.1f},
      {"1", NumberStatus::kOk, 1.0f},
      {"-2.5E2", NumberStatus::kOk, -250.0f},
      {"3.40282346638528859811704183484516925440e38", NumberStatus::kOk, FLT_MAX},
      // The midpoint above the largest float rounds to even, which is infinity.
      {"340282356779733661637539395458142568447", NumberStatus::kOk, FLT_MAX},
      {"340282356779733661637539395458142568448", NumberStatus::kOutOfRange, 0},
      {"-1e39", NumberStatus::kOutOfRange, 0},
      {"1e-46", NumberStatus::kOk, 0.0f},
      {"0.0000000000000000000000000000000000000000000000001", NumberStatus::kOk, 0.0f},
      {"0.00001e-99999999999999", NumberStatus::kOk, 0.0f},
      {"100000e-999999", NumberStatus::kOk, 0.0f},
      {"0.001e99999", NumberStatus::kOutOfRange, 0},
      {"1e-45", NumberStatus::kOk, 1e-45f},
  };
  for (const Case& c : cases) {
    float v = 99;
    EXPECT_EQ(ParseJSONFloat32(c.text, &v), c.status) << c.text;
    if (c.status == NumberStatus::kOk) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  double d = 0;
  EXPECT_EQ(ParseJSONFloat64("1e39", &d), NumberStatus::kOk);
  EXPECT_EQ(d, 1e39);
  EXPECT_EQ(ParseJSONFloat64("1e309", &d), NumberStatus::kOutOfRange);
  EXPECT_EQ(ParseJSONFloat64("-1e-400", &d), NumberStatus::kOk);
  // -0.0 == 0 holds, so only signbit shows that the underflow kept its minus sign.
  EXPECT_TRUE(d == 0 && std::signbit(d));
}

// Short decimals take a fast path; it must round exactly like a full
// decimal-to-float conversion.
TEST(ParseJSONNumber, ShortDecimalsRoundLikeTheFullConversion) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200000; ++i) {
    // The remainder by 2^24 + 1 can be 2^24 itself, the largest digit value the fast path accepts;
    // ten fraction digits likewise reach its exponent limit.
    uint64_t m = rng() % ((1u << 24) + 1);
    int fraction = static_cast<int>(rng() % 11);
    std::string digits = std::to_string(m);
    // Pads so that a digit remains before the point: m = 5 with fraction = 3 becomes "0005", then
    // "0.005".
    if (static_cast<int>(digits.size()) <= fraction) digits.insert(0, fraction + 1 - digits.size(), '0');
    std::string text = (rng() % 2 ? "-" : "") + digits;
    if (fraction > 0) text.insert(text.size() - fraction, ".");
    float fast = 0, full = 0;
    ASSERT_EQ(ParseJSONFloat32(text, &fast), NumberStatus::kOk) << text;
    std::from_chars(text.data(), text.data() + text.size(), full);
    // Comparing bits also tells -0 from 0, which matters when m is 0 and the text has a minus
    // sign.
    ASSERT_EQ(std::bit_cast<uint32_t>(fast), std::bit_cast<uint32_t>(full)) << text;
  }
}

TEST(UTF8, ValidityAndRepair) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii text, long enough for words", "plain ascii text, long enough for words"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"a\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // cut short
      {"\xED\xB0\x80", "\xEF\xBF\xBD"},                                          // a surrogate: one replacement
      {"12345678\xFF", "12345678\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) {
    // Repair leaves valid text unchanged, so equal columns also say that the input is valid.
    EXPECT_EQ(IsValidUTF8(in), in == out) << in;
    std::string got;
    AppendRepairedUTF8(&got, in);
    EXPECT_EQ(got, out) << in;
    EXPECT_TRUE(IsValidUTF8(got));
  }
}

}  // namespace
}  // namespace kestrel::json
