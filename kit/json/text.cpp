// Number reading, UTF-8 repair and JSON writing for the event's JSON forms.
#include "kit/json/text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "kit/utf8/utf8.h"

namespace kestrel::json {

namespace {

// One pass: digits accumulate until a fraction or an exponent shows the
// text is no integer. JSON forbids leading zeros, so more than 19 digits
// never fit 64 bits, and 19 digits never overflow the accumulator.
template <typename Int>
NumberStatus parseInt(std::string_view text, Int* out) {
  bool negative = !text.empty() && text[0] == '-';
  size_t i = negative ? 1 : 0;
  if (i == text.size()) return NumberStatus::kNotInteger;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < text.size(); ++i) {
    unsigned digit = static_cast<unsigned char>(text[i]) - '0';
    if (digit > 9) return NumberStatus::kNotInteger;
    if (++digits <= 19) v = v * 10 + digit;
  }
  uint64_t limit = static_cast<uint64_t>(std::numeric_limits<Int>::max()) + (negative ? 1 : 0);
  if (digits > 19 || v > limit) return NumberStatus::kOutOfRange;
  // Conversions to signed types wrap modulo 2^N, so 0 - v gives -v even for
  // the most negative value.
  *out = static_cast<Int>(negative ? 0 - v : v);
  return NumberStatus::kOk;
}

// For a JSON number that std::from_chars found out of range: true when its
// magnitude is below one (an underflow), false when above (an overflow).
// Out-of-range values are either far below one or far above it, so the
// decimal position of the leading significant digit decides.
bool magnitudeBelowOne(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  long lead;  // decimal exponent of the leading significant digit
  if (i < text.size() && text[i] != '0') {
    long intDigits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++intDigits;
    lead = intDigits - 1;
  } else {
    ++i;  // the single leading "0"
    lead = 0;
    if (i < text.size() && text[i] == '.') {
      ++i;
      long zeros = 0;
      while (i < text.size() && text[i] == '0') ++i, ++zeros;
      lead = -(zeros + 1);
    }
  }
  size_t e = text.find_first_of("eE");
  long exp = 0;
  if (e != std::string_view::npos) {
    size_t j = e + 1;
    bool negative = false;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) negative = text[j++] == '-';
    for (; j < text.size(); ++j) {
      if (exp < 1'000'000'000) exp = exp * 10 + (text[j] - '0');
    }
    if (negative) exp = -exp;
  }
  return lead + exp < 0;
}

template <typename Float>
NumberStatus parseFloat(std::string_view text, Float* out) {
  Float v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    if (!magnitudeBelowOne(text)) return NumberStatus::kOutOfRange;
    v = text.front() == '-' ? -Float(0) : Float(0);
  } else if (ec != std::errc() || ptr != text.data() + text.size()) {
    return NumberStatus::kOutOfRange;
  }
  *out = v;
  return NumberStatus::kOk;
}

// How many bytes at p (n available, p[0] not beginning a well-formed
// sequence) one U+FFFD replaces: the three bytes of a UTF-16 surrogate
// written as if it were a character (which is what an unpaired "\udc00"
// escape resolves to) count as one, every other byte as one of its own.
size_t invalidLength(const unsigned char* p, size_t n) {
  bool surrogate = n >= 3 && p[0] == 0xED && p[1] >= 0xA0 && p[1] <= 0xBF && p[2] >= 0x80 && p[2] <= 0xBF;
  return surrogate ? 3 : 1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes that AppendJSONString cannot copy as they are: control characters,
// the quote, the backslash, the three HTML-sensitive characters and every
// non-ASCII byte (checked for validity and for the line separators).
constexpr std::array<bool, 256> kNeedsCare = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

}  // namespace

NumberStatus ParseJSONInt64(std::string_view text, int64_t* out) { return parseInt(text, out); }
NumberStatus ParseJSONInt32(std::string_view text, int32_t* out) { return parseInt(text, out); }
NumberStatus ParseJSONFloat32(std::string_view text, float* out) {
  // Fast path for the common short decimals: when the digits form an
  // integer M <= 2^24 and the decimal exponent e is within +-10, both M and
  // 10^|e| are exact floats, so one IEEE multiplication or division rounds
  // M * 10^e correctly.
  static constexpr float kPow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
  size_t i = 0, n = text.size();
  bool negative = i < n && text[i] == '-';
  if (negative) ++i;
  uint64_t m = 0;
  int digits = 0, exp10 = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) m = m * 10 + (text[i] - '0');
  if (i < n && text[i] == '.') {
    for (++i; i < n && text[i] >= '0' && text[i] <= '9'; ++i, ++digits, --exp10) m = m * 10 + (text[i] - '0');
  }
  if (i == n && digits <= 19 && m <= (1u << 24) && exp10 >= -10) {
    float f = static_cast<float>(m);
    f = exp10 < 0 ? f / kPow10[-exp10] : f;
    *out = negative ? -f : f;
    return NumberStatus::kOk;
  }
  return parseFloat(text, out);
}
NumberStatus ParseJSONFloat64(std::string_view text, double* out) { return parseFloat(text, out); }

bool IsValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: the common case for event texts.
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    size_t len = utf8::SequenceLength(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void AppendRepairedUTF8(std::string* out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0, run = 0;  // [run, i) is valid and not yet copied
  while (i < n) {
    size_t len = utf8::SequenceLength(p + i, n - i);
    if (len != 0) {
      i += len;
      continue;
    }
    out->append(s.substr(run, i - run)).append(kReplacement);
    i += invalidLength(p + i, n - i);
    run = i;
  }
  out->append(s.substr(run));
}

void AppendJSONString(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0, run = 0;  // [run, i) is copied as it is
  out->push_back('"');
  while (i < n) {
    unsigned char c = p[i];
    if (!kNeedsCare[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = utf8::SequenceLength(p + i, n - i);
      bool separator = len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9);
      if (len != 0 && !separator) {
        i += len;
        continue;
      }
      out->append(s.substr(run, i - run));
      if (separator) {
        out->append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out->append("\\ufffd");
        i += invalidLength(p + i, n - i);
      }
      run = i;
      continue;
    }
    out->append(s.substr(run, i - run));
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out->append(esc, sizeof esc);
      }
    }
    run = ++i;
  }
  out->append(s.substr(run));
  out->push_back('"');
}

void AppendJSONInt(std::string* out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

void AppendJSONFloat32(std::string* out, float f) {
  if (!std::isfinite(f)) {
    out->append("null");
    return;
  }
  // The shortest round-trip digits, in the form d[.ddd]e±XX.
  char sci[32];
  char* end = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific).ptr;
  float a = std::fabs(f);
  if (a != 0 && (a < 1e-6f || a >= 1e21f)) {
    size_t len = end - sci;
    // A two-digit negative exponent with a leading zero loses the zero.
    if (len >= 4 && sci[len - 4] == 'e' && sci[len - 3] == '-' && sci[len - 2] == '0') {
      sci[len - 2] = sci[len - 1];
      --len;
    }
    out->append(sci, len);
    return;
  }
  // Plain notation from the same digits: shortest digits padded with zeros,
  // never the float's exact (longer) expansion.
  const char* p = sci;
  if (*p == '-') out->push_back(*p++);
  char digits[16];
  int nd = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  if (exp >= 0) {
    int intDigits = exp + 1;
    if (nd <= intDigits) {
      out->append(digits, nd).append(intDigits - nd, '0');
    } else {
      out->append(digits, intDigits).push_back('.');
      out->append(digits + intDigits, nd - intDigits);
    }
  } else {
    out->append("0.").append(-exp - 1, '0').append(digits, nd);
  }
}

}  // namespace kestrel::json
