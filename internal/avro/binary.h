// The Avro binary encoding of the primitive values: zig-zag variable-length
// integers for int and long, little-endian IEEE 754 for float and double.
// The writers take a raw cursor into a buffer the caller has sized (at most
// kMaxVarint bytes for an integer); the Append forms grow a string.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrel::avro {

inline constexpr size_t kMaxVarint = 10;

inline char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// int and long share this encoding; an int is a long that fits 32 bits.
inline char* PutLong(char* p, int64_t n) {
  return PutVarint(p, (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63));
}

// Byte by byte, so the order is right on any host; compilers merge it into
// one store on little-endian ones.
inline char* PutFloat(char* p, float f) {
  uint32_t u = std::bit_cast<uint32_t>(f);
  for (int i = 0; i < 4; ++i) *p++ = static_cast<char>(u >> (8 * i));
  return p;
}

inline char* PutDouble(char* p, double d) {
  uint64_t u = std::bit_cast<uint64_t>(d);
  for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(u >> (8 * i));
  return p;
}

inline void AppendLong(std::string* out, int64_t n) {
  char buf[kMaxVarint];
  out->append(buf, PutLong(buf, n));
}

inline void AppendFloat(std::string* out, float f) {
  char buf[4];
  out->append(buf, PutFloat(buf, f));
}

inline void AppendDouble(std::string* out, double d) {
  char buf[8];
  out->append(buf, PutDouble(buf, d));
}

// A string or bytes value: its length as a long, then the bytes.
inline void AppendBytes(std::string* out, std::string_view bytes) {
  AppendLong(out, static_cast<int64_t>(bytes.size()));
  out->append(bytes);
}

}  // namespace kestrel::avro
