// Conversions behind the typed getters of Settings.
//
// Each conversion takes one configuration value and never fails: a value of
// the wrong kind, or text that does not parse, yields the zero value of the
// target type. The text parsers follow the rules of the Go standard library
// (strconv.ParseInt with base 0, time.ParseDuration), which are the rules the
// configuration files of this service have always been read with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/config/settings.h"

namespace kestrel::config::convert {

// An integer with an optional sign and base prefix (0x, 0o, 0b, or a leading
// 0 for octal); underscores may separate digits. Nothing on overflow.
std::optional<int64_t> ParseInt(std::string_view s);

// A span such as "1h30m", "-1.5ms" or "250µs"; nothing on bad input or
// overflow. Units: ns, us, µs, ms, s, m, h.
std::optional<int64_t> ParseDuration(std::string_view s);

// The shortest decimal text that reads back as d, never with an exponent.
std::string FormatFloat(double d);

// A float cut toward zero; NaN and out-of-range values give INT64_MIN, as
// the hardware conversion of the original platform does.
int64_t TruncateFloat(double d);

std::string ToString(const Value& v);
int64_t ToInt64(const Value& v);
bool ToBool(const Value& v);
int64_t ToDurationNanos(const Value& v);
std::vector<std::string> ToStringSlice(const Value& v);

}  // namespace kestrel::config::convert
