// Low-level pieces of the event's JSON handling that do not depend on the
// record: reading JSON number text into fixed-width values, repairing and
// validating UTF-8, and writing JSON strings, integers and 32-bit floats in
// the exact forms the event's text form uses. The Avro schema compiler uses
// the number readers too, for default values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel::json {

enum class NumberStatus {
  kOk,
  kNotInteger,  // an integer was asked for; the text has a fraction or an exponent
  kOutOfRange,  // the value does not fit the target type
};

// `text` must be a JSON number (the grammar is checked by the JSON reader).
// Integers accept only text without fraction or exponent.
NumberStatus ParseJSONInt64(std::string_view text, int64_t* out);
NumberStatus ParseJSONInt32(std::string_view text, int32_t* out);
// Rounds to the nearest 32-bit (64-bit) value, ties to even. A magnitude
// below the smallest subnormal reads as a zero of the same sign; one that
// rounds beyond the largest finite value is out of range.
NumberStatus ParseJSONFloat32(std::string_view text, float* out);
NumberStatus ParseJSONFloat64(std::string_view text, double* out);

bool IsValidUTF8(std::string_view s);
// Appends s with invalid UTF-8 replaced by U+FFFD: one replacement for each
// byte that does not begin a well-formed sequence, except that a UTF-16
// surrogate encoded like a character (ED A0..BF xx) is replaced as a whole.
void AppendRepairedUTF8(std::string* out, std::string_view s);

// Appends s as a quoted JSON string: the short escapes for '"', '\\' and the
// usual control characters, \u00XX for the other control characters,
// \u003c, \u003e and \u0026 for "<", ">" and "&", \u2028 and \u2029 for the
// line separators, and \ufffd for invalid UTF-8 (counted as above).
void AppendJSONString(std::string* out, std::string_view s);
void AppendJSONInt(std::string* out, int64_t v);
// The shortest decimal that reads back to the same float: plain notation,
// or exponent notation ("1e-7", "1.5e+21") when the magnitude is below 1e-6
// or at least 1e21. Not-a-number and infinities, which JSON cannot write,
// come out as null.
void AppendJSONFloat32(std::string* out, float f);

}  // namespace kestrel::json
