// Conversions behind the typed getters of Settings (see convert.h).

#include "kit/config/convert.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace kestrel::config::convert {

namespace {

// 2^63, one more than the largest int64_t and exactly the magnitude of the smallest. The parsers
// collect an unsigned magnitude and compare it with this, so that INT64_MIN can be read without
// signed overflow.
constexpr uint64_t kSignBit = uint64_t{1} << 63;

// Maps A-Z to a-z. Nothing but a letter lands in a-z this way, so range tests on the result hold,
// but other characters may change: '_' becomes 0x7F.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (or follow a base prefix).
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1F" passes while "_1F" fails.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore has no digit after it to separate.
  return saw != '_';
}

// Drops a fractional part made only of zeros: "8.00" -> "8", "8.5" stays.
std::string_view trimZeroDecimal(std::string_view s) {
  bool foundZero = false;
  // Scans from the end and gives up at the first character that is neither '0' nor '.', so "100"
  // comes back whole. "8." stays too, since no zero follows its point.
  for (size_t i = s.size(); i > 0; i--) {
    switch (s[i - 1]) {
      case '.':
        if (foundZero) return s.substr(0, i - 1);
        break;
      case '0': foundZero = true; break;
      default: return s;
    }
  }
  return s;
}

// Tells a text that brings its own unit from a bare number. A hit does not mean the text is valid;
// ParseDuration decides that.
bool hasDurationUnitLetter(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    switch (s[i]) {
      case 'n':
      case 's':
      case 'u':
      case 'm':
      case 'h': return true;
      case '\xC2':  // U+00B5 MICRO SIGN
        if (i + 1 < s.size() && s[i + 1] == '\xB5') return true;
        break;
      default: break;
    }
  }
  return false;
}

// Nanoseconds in one unit, or 0 for an unknown name, which ParseDuration takes as an error. The
// micro sign and the Greek mu look alike but differ in bytes, so both spellings are listed.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // µs, μs
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

// Decodes one UTF-8 sequence; returns the code point or -1 for an invalid
// byte, and its length in *size (1 for an invalid byte).
int32_t decodeRune(std::string_view s, size_t* size) {
  // Reads the first byte unchecked: s must not be empty.
  auto b0 = static_cast<unsigned char>(s[0]);
  *size = 1;
  if (b0 < 0x80) return b0;
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]) & 0x3F; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes, an
  // overlong form.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    *size = 2;
    return ((b0 & 0x1F) << 6) | at(1);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    int32_t r = ((b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    // Refuses overlong forms and the surrogate range. The size is still 1 here, so the caller
    // steps over one byte and tries again at the next.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return -1;
    *size = 3;
    return r;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    int32_t r = ((b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (r < 0x10000 || r > 0x10FFFF) return -1;
    *size = 4;
    return r;
  }
  return -1;
}

// The white space of Unicode, as strings.Fields splits on it.
bool isSpace(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // U+2000 to U+200A are the typographic spaces. The -1 of an invalid byte ends here as well and
    // is no space, so such bytes stay inside their field.
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  // Start of the field being read; npos while between fields, which is why runs of blanks yield no
  // empty strings.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    int32_t r = decodeRune(s.substr(i), &n);
    if (isSpace(r)) {
      if (start != std::string_view::npos) {
        out.emplace_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

}  // namespace

std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Kept with sign and prefix, because underscoreOK needs both to judge where underscores stand.
  const std::string_view whole = s;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  if (s[0] == '0') {
    // At least three characters are required, so a bare "0x" falls to the octal branch and fails
    // there on the digit 'x'.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone "0" leaves nothing to loop over and gives 0; "010" gives 8, and "08" fails because
      // 8 is no octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Tests before multiplying, as n * base + d could wrap around and look like a small number.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return std::nullopt;
    n = n * base + d;
  }
  if (underscores && !underscoreOK(whole)) return std::nullopt;
  if (!neg && n >= kSignBit) return std::nullopt;
  if (neg && n > kSignBit) return std::nullopt;
  // For "-9223372036854775808" n is 2^63; negating it while unsigned avoids signed overflow, and
  // the cast gives INT64_MIN.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

std::optional<int64_t> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  // Each pass takes one number with its unit: "1h30m" adds 3600000000000 and then 1800000000000
  // nanoseconds.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Checked before the multiplication so that v * 10 plus a digit cannot wrap.
      if (v > kSignBit / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kSignBit) return std::nullopt;
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are read but ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        // Keeps counting j so that the surplus digits are removed with the rest and are not
        // mistaken for a unit.
        if (overflow) continue;
        if (f > (kSignBit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kSignBit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "1.s" and ".5s" are fine, but a point needs a digit on at least one side.
    if (!pre && !post) return std::nullopt;
    // Unit: everything up to the next number.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) k++;
    if (k == 0) return std::nullopt;
    uint64_t unit = unitNanos(s.substr(0, k));
    if (unit == 0) return std::nullopt;
    s.remove_prefix(k);
    if (v > kSignBit / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      // The fraction is f / scale of a unit: in "1.5ms" f is 5 and scale 10, adding 500000 to
      // 1000000. Anything below a nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kSignBit) return std::nullopt;
    }
    total += v;
    if (total > kSignBit) return std::nullopt;
  }
  if (neg) return static_cast<int64_t>(0 - total);
  // A positive span ends one short of 2^63, the magnitude the negative branch above still accepts.
  if (total > kSignBit - 1) return std::nullopt;
  return static_cast<int64_t>(total);
}

std::string FormatFloat(double d) {
  // NaN and the infinities are spelled here because to_chars would write them as "nan" and "inf".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Small values need more room than large ones: 5e-324 in fixed notation takes 326 characters.
  char buf[400];  // the largest double written out in full has 309 digits
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf, end);
}

// The range test comes first because casting an out-of-range double to an integer is undefined
// behaviour.
int64_t TruncateFloat(double d) {
  // Both bounds are powers of two and exact; NaN fails either comparison.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(d);
}

std::string ToString(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString: return v.AsString();
    case Value::Kind::kInt: return std::to_string(v.AsInt());
    case Value::Kind::kFloat: return FormatFloat(v.AsFloat());
    case Value::Kind::kBool: return v.AsBool() ? "true" : "false";
    default: return "";
  }
}

int64_t ToInt64(const Value& v) {
  switch (v.kind()) {
    // "8.00" gives 8, but "8.5" does not parse and gives 0, whereas the float 8.5 is cut to 8.
    case Value::Kind::kString: return ParseInt(trimZeroDecimal(v.AsString())).value_or(0);
    case Value::Kind::kInt: return v.AsInt();
    case Value::Kind::kFloat: return TruncateFloat(v.AsFloat());
    case Value::Kind::kBool: return v.AsBool() ? 1 : 0;
    default: return 0;
  }
}

bool ToBool(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString: {
      const std::string& s = v.AsString();
      // Exact spellings: "yes", "on" or " true" with a blank count as false.
      return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
    }
    case Value::Kind::kInt: return v.AsInt() != 0;
    case Value::Kind::kFloat: return v.AsFloat() != 0;
    case Value::Kind::kBool: return v.AsBool();
    default: return false;
  }
}

int64_t ToDurationNanos(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString: {
      const std::string& s = v.AsString();
      if (hasDurationUnitLetter(s)) return ParseDuration(s).value_or(0);
      // A bare number is taken as nanoseconds, matching the kInt case: "250" becomes "250ns".
      return ParseDuration(s + "ns").value_or(0);
    }
    case Value::Kind::kInt: return v.AsInt();
    case Value::Kind::kFloat: return TruncateFloat(v.AsFloat());
    default: return 0;
  }
}

std::vector<std::string> ToStringSlice(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kList: {
      std::vector<std::string> out;
      out.reserve(v.Items().size());
      // Items are converted whole, not split at blanks as a plain string is. An item ToString
      // cannot convert keeps its place as an empty string.
      for (const Value& item : v.Items()) out.push_back(ToString(item));
      return out;
    }
    case Value::Kind::kString: return fields(v.AsString());
    case Value::Kind::kInt:
    case Value::Kind::kFloat:
    case Value::Kind::kBool: return {ToString(v)};
    default: return {};
  }
}

}  // namespace kestrel::config::convert
