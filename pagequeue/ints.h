// Big-endian integer encoding of the page files.
//
// Every number the queue keeps on disk (counters, index items) is stored
// big-endian two's complement: 8 bytes for 64-bit values, 4 for 32-bit ones.
// The span helpers are the general form; the pointer helpers serve the hot
// paths, which write straight into mapped pages.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace kestrel::pagequeue {

namespace internal {

inline uint64_t toBig64(uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
  return v;
}

inline uint32_t toBig32(uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
  return v;
}

}  // namespace internal

// The 8 bytes of v, most significant first.
inline std::array<uint8_t, 8> IntToBytes(int64_t v) {
  std::array<uint8_t, 8> out;
  const uint64_t big = internal::toBig64(static_cast<uint64_t>(v));
  std::memcpy(out.data(), &big, 8);
  return out;
}

// The first 8 bytes as a big-endian signed value; 0 when fewer are given.
inline int64_t BytesToInt(std::span<const uint8_t> b) {
  if (b.size() < 8) return 0;
  uint64_t big;
  std::memcpy(&big, b.data(), 8);
  return static_cast<int64_t>(internal::toBig64(big));
}

// The first 4 bytes as a big-endian signed value; 0 when fewer are given.
inline int32_t BytesToInt32(std::span<const uint8_t> b) {
  if (b.size() < 4) return 0;
  uint32_t big;
  std::memcpy(&big, b.data(), 4);
  return static_cast<int32_t>(internal::toBig32(big));
}

inline void PutInt64(uint8_t* p, int64_t v) {
  const uint64_t big = internal::toBig64(static_cast<uint64_t>(v));
  std::memcpy(p, &big, 8);
}

inline void PutInt32(uint8_t* p, int32_t v) {
  const uint32_t big = internal::toBig32(static_cast<uint32_t>(v));
  std::memcpy(p, &big, 4);
}

inline int64_t GetInt64(const uint8_t* p) {
  uint64_t big;
  std::memcpy(&big, p, 8);
  return static_cast<int64_t>(internal::toBig64(big));
}

inline int32_t GetInt32(const uint8_t* p) {
  uint32_t big;
  std::memcpy(&big, p, 4);
  return static_cast<int32_t>(internal::toBig32(big));
}

// Counters in the meta and front pages are written with one aligned 8-byte
// store, so that a process killed at any instant leaves either the old or the
// new value in the page cache, never a mix of both. `p` must be 8-aligned
// (the counters sit at offsets 0 and 8 of page-aligned mappings).
inline void StoreCounter(uint8_t* p, int64_t v, std::memory_order order) {
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p))
      .store(internal::toBig64(static_cast<uint64_t>(v)), order);
}

inline int64_t LoadCounter(uint8_t* p) {
  return static_cast<int64_t>(internal::toBig64(
      std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p)).load(std::memory_order_acquire)));
}

}  // namespace kestrel::pagequeue
