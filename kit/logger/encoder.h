// logfmt encoding of log records.
//
// Each Append* function adds to a caller-owned buffer, so a record is built
// in one reusable string and the hot path does not allocate once the buffer
// has grown to the size of a typical line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/logger/logger.h"

namespace kestrel::logger::logfmt {

enum class KeyStatus { kOk, kSkip, kInvalid, kNil };

// Appends the key with every forbidden character removed (bytes at or below
// the blank, '=', '"', invalid UTF-8 and U+FFFD). Nothing is appended unless
// the status is Ok: Skip for a collection key, Invalid when nothing is left,
// Nil for a missing key.
KeyStatus AppendKey(std::string* out, const Value& key);

// Appends a value by the logfmt rules: null unquoted, "null" quoted, empty
// text as nothing, quoting and escapes when needed.
void AppendValue(std::string* out, const Value& value);

// Appends text, quoted when it holds a byte at or below the blank, '=', '"'
// or a sequence that is not valid UTF-8.
void AppendText(std::string* out, std::string_view text);

// Go's Duration.String(): "1h2m3.5s", "1.5ms", "0s".
void AppendDuration(std::string* out, int64_t nanos);

// RFC 3339 local time with up to nine fraction digits, trailing zeros cut,
// and Z or +hh:mm. The broken-down second is cached per thread.
void AppendTime(std::string* out, int64_t unixNanos);

// Go's %v of a float64 (strconv 'g' with the shortest precision): the
// shortest digits that read back as d, in exponent form when the decimal
// exponent is below -4 or at least 6 ("1e+06", "0.0001", "1.5e-05").
void AppendFloat(std::string* out, double d);

}  // namespace kestrel::logger::logfmt
