// logfmt encoding of log records (see encoder.h).

#include "kit/logger/encoder.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "kit/utf8/utf8.h"

namespace kestrel::logger::logfmt {

namespace {

// Appends keys and typed values to the end of a caller's string as logfmt text. A string key is
// filtered, losing the characters that would break the format; a key of another printable kind
// takes the same path as a value, which picks a formatter by kind. String values are scanned
// first, then copied as they are or quoted and escaped. Numbers, durations and times are built in
// stack buffers. The only state kept between calls is a per-thread cache of the last formatted
// second.
constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[0] (which is >= 0x80), or 0 when
// the byte does not start one. U+FFFD itself counts as invalid: it stands
// for a decoding error wherever it appears.
size_t validSequence(const unsigned char* s, size_t n) {
  const size_t len = utf8::SequenceLength(s, n);
  if (len == 3 && s[0] == 0xEF && s[1] == 0xBF && s[2] == 0xBD) return 0;  // U+FFFD
  return len;
}

// The length of a U+FFFD or an invalid sequence at s[0]: Go decodes an
// invalid byte as one error, and U+FFFD as one three-byte error.
size_t errorLength(const unsigned char* s, size_t n) {
  // Meant for positions where validSequence gave 0. The result is at least 1, so the calling loops
  // always advance.
  return n >= 3 && s[0] == 0xEF && s[1] == 0xBF && s[2] == 0xBD ? 3 : 1;
}

// Stops at the first byte that forces quotes. A backslash alone does not, so a\b stays bare, and
// neither does empty text, which is then written as nothing at all.
bool needsQuotes(std::string_view text) {
  auto s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"') return true;
      i++;
      continue;
    }
    size_t len = validSequence(s + i, n - i);
    if (len == 0) return true;
    i += len;
  }
  return false;
}

void appendQuoted(std::string* out, std::string_view text) {
  auto s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out->push_back('"');
  // Bytes from start up to i need no escape and are not yet copied; each escape first flushes
  // them, then moves start past the escaped input. For a"b that means copying a, writing \" and
  // leaving b to the last flush.
  size_t start = 0;
  auto flush = [&](size_t end) {
    if (start < end) out->append(text.data() + start, end - start);
  };
  for (size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      if (b >= 0x20 && b != '\\' && b != '"') {
        i++;
        continue;
      }
      flush(i);
      switch (b) {
        case '\\': out->append("\\\\"); break;
        case '"': out->append("\\\""); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
          out->append("\\u00");
          out->push_back(kHex[b >> 4]);
          out->push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    size_t len = validSequence(s + i, n - i);
    if (len == 0) {
      flush(i);
      out->append("\\ufffd");
      i += errorLength(s + i, n - i);
      start = i;
      continue;
    }
    i += len;
  }
  flush(n);
  out->push_back('"');
}

// Drops what a bare key cannot hold instead of quoting it: "a b=c" becomes "abc". A key made only
// of such characters adds nothing, which AppendKey detects by size.
void appendFilteredKey(std::string* out, std::string_view text) {
  auto s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t clean = 0;  // keys are nearly always plain ASCII: copy those at once
  while (clean < n && s[clean] > ' ' && s[clean] < 0x80 && s[clean] != '=' && s[clean] != '"') {
    clean++;
  }
  out->append(text.data(), clean);
  for (size_t i = clean; i < n;) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      if (b > ' ' && b != '=' && b != '"') out->push_back(static_cast<char>(b));
      i++;
      continue;
    }
    size_t len = validSequence(s + i, n - i);
    if (len == 0) {
      i += errorLength(s + i, n - i);
      continue;
    }
    out->append(text.data() + i, len);
    i += len;
  }
}

template <typename T>
void appendInteger(std::string* out, T v) {
  // The longest 64-bit integer takes 20 characters, sign included, so the conversion cannot run
  // out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  (void)ec;
  out->append(buf, end);
}

// Needs v in 0..99; 7 gives "07".
void appendTwo(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// The formatted date, time of day and zone of one second, kept per thread:
// records arrive many to a second, and localtime_r takes a process-wide lock.
struct SecondCache {
  // AppendTime divides nanoseconds by 10^9, so it never asks for this second and its first call on
  // a thread fills the cache.
  int64_t second = INT64_MIN;
  char head[32];  // "2024-03-05T14:07:09"
  size_t headLen = 0;
  char zone[8];  // "Z" or "+01:00"
  size_t zoneLen = 0;
};

void fillCache(SecondCache* c, int64_t second) {
  time_t t = static_cast<time_t>(second);
  struct tm tm;
  ::localtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  int n = 0;
  if (year >= 0 && year <= 9999) {
    c->head[0] = static_cast<char>('0' + year / 1000);
    c->head[1] = static_cast<char>('0' + year / 100 % 10);
    c->head[2] = static_cast<char>('0' + year / 10 % 10);
    c->head[3] = static_cast<char>('0' + year % 10);
    n = 4;
  } else {
    // An int takes at most 11 characters, so with the 15 that follow, the text still fits in head.
    auto [end, ec] = std::to_chars(c->head, c->head + 12, year);
    (void)ec;
    n = static_cast<int>(end - c->head);
  }
  char* p = c->head + n;
  p[0] = '-';
  appendTwo(p + 1, tm.tm_mon + 1);
  p[3] = '-';
  appendTwo(p + 4, tm.tm_mday);
  p[6] = 'T';
  appendTwo(p + 7, tm.tm_hour);
  p[9] = ':';
  appendTwo(p + 10, tm.tm_min);
  p[12] = ':';
  appendTwo(p + 13, tm.tm_sec);
  // The part after the year, "-MM-DDTHH:MM:SS", is 15 characters long.
  c->headLen = static_cast<size_t>(n) + 15;
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    c->zone[0] = 'Z';
    c->zoneLen = 1;
  } else {
    c->zone[0] = offset < 0 ? '-' : '+';
    // The sign is already written, so the divisions work on the magnitude: -12600 seconds is 210
    // minutes, giving "-03:30".
    if (offset < 0) offset = -offset;
    long minutes = offset / 60;
    appendTwo(c->zone + 1, static_cast<int>(minutes / 60 % 100));
    c->zone[3] = ':';
    appendTwo(c->zone + 4, static_cast<int>(minutes % 60));
    c->zoneLen = 6;
  }
  c->second = second;
}

}  // namespace

KeyStatus AppendKey(std::string* out, const Value& key) {
  // The string may already hold earlier output, so an empty key shows as an unchanged size, not as
  // an empty string.
  const size_t start = out->size();
  switch (key.kind()) {
    case Value::Kind::kNull: return KeyStatus::kNil;
    case Value::Kind::kUnsupported: return KeyStatus::kSkip;
    case Value::Kind::kString: appendFilteredKey(out, key.str()); break;
    default: {
      // Other kinds have a text form without forbidden characters, except
      // that a duration may hold the micro sign, which is valid UTF-8.
      AppendValue(out, key);
      break;
    }
  }
  return out->size() == start ? KeyStatus::kInvalid : KeyStatus::kOk;
}

void AppendText(std::string* out, std::string_view text) {
  if (needsQuotes(text)) {
    appendQuoted(out, text);
  } else {
    out->append(text);
  }
}

void AppendValue(std::string* out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull: out->append("null"); break;
    case Value::Kind::kString:
      // Quoted to keep the string apart from a null value, which is written bare.
      if (value.str() == "null") {
        out->append("\"null\"");
      } else {
        AppendText(out, value.str());
      }
      break;
    case Value::Kind::kInt: appendInteger(out, value.i()); break;
    case Value::Kind::kUint: appendInteger(out, value.u()); break;
    case Value::Kind::kDouble: AppendFloat(out, value.d()); break;
    case Value::Kind::kBool: out->append(value.i() != 0 ? "true" : "false"); break;
    case Value::Kind::kDuration: AppendDuration(out, value.i()); break;
    case Value::Kind::kTime: AppendTime(out, value.i()); break;
    case Value::Kind::kUnsupported: out->append("\"unsupported value type\""); break;
  }
}

// Fills the buffer from its end backwards, smallest unit first, so no length is needed in advance:
// 1500000 gives "1.5ms", and 90 seconds gives "1m30s".
void AppendDuration(std::string* out, int64_t nanos) {
  char buf[32];
  size_t w = sizeof(buf);
  uint64_t u = static_cast<uint64_t>(nanos);
  const bool neg = nanos < 0;
  // Negating as unsigned gives the right magnitude even for INT64_MIN, where signed negation would
  // overflow.
  if (neg) u = 0 - u;
  // Writes the fraction u / 10^prec without trailing zeros (and without the
  // dot when it is zero); leaves u as the integer part.
  auto fraction = [&](int prec) {
    bool print = false;
    for (int i = 0; i < prec; i++) {
      int digit = static_cast<int>(u % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      u /= 10;
    }
    if (print) buf[--w] = '.';
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  if (u < 1000000000) {
    if (u == 0) {
      out->append("0s");
      return;
    }
    int prec;
    buf[--w] = 's';
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // Backward writing puts the second byte of the UTF-8 pair in first.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    fraction(prec);
    integer(u);
  } else {
    buf[--w] = 's';
    fraction(9);
    // Once a larger unit appears, the smaller ones are kept even at zero: 3600 seconds gives
    // "1h0m0s".
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out->append(buf + w, sizeof(buf) - w);
}

void AppendTime(std::string* out, int64_t unixNanos) {
  thread_local SecondCache cache;
  int64_t second = unixNanos / 1000000000;
  int64_t frac = unixNanos % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes second -1 with
  // fraction 999999999.
  if (frac < 0) {
    frac += 1000000000;
    second -= 1;
  }
  if (second != cache.second) fillCache(&cache, second);
  out->append(cache.head, cache.headLen);
  if (frac != 0) {
    char digits[10];
    digits[0] = '.';
    int len = 9;
    // Ends because frac is not zero here. Each trailing zero removed shortens len, and the loop
    // below fills exactly len digits, keeping leading zeros: 5000000 becomes 5 with len 3, written
    // as ".005".
    while (frac % 10 == 0) {
      frac /= 10;
      len--;
    }
    for (int i = len; i >= 1; i--) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    out->append(digits, static_cast<size_t>(len) + 1);
  }
  out->append(cache.zone, cache.zoneLen);
}

// The exponent of the shortest scientific form selects the notation: 123456 has exponent 5 and is
// written plainly, while 1000000 has 6 and comes out as "1e+06".
void AppendFloat(std::string* out, double d) {
  if (std::isnan(d)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out->append(d > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  (void)ec;
  // Finite values always have an 'e' in this form; NaN and infinities, which may not, have
  // returned above.
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<size_t>(end - buf)));
  int exponent = 0;
  // std::from_chars accepts a minus sign but no plus sign, so a plus is skipped.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
  if (exponent < -4 || exponent >= 6) {
    out->append(buf, end);
    return;
  }
  auto [fend, fec] = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  (void)fec;
  out->append(buf, fend);
}

}  // namespace kestrel::logger::logfmt
