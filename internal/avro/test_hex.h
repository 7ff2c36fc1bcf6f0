// Test helper: bytes as lower-case hex pairs separated by blanks ("02 04").
#pragma once

#include <string>
#include <string_view>

namespace kestrel::avro {

inline std::string SpacedHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace kestrel::avro
