// Big-endian integer encoding of the page files.
//
// Every number the queue keeps on disk (counters, index items) is stored
// big-endian two's complement: 8 bytes for 64-bit values, 4 for 32-bit ones,
// written and read straight in the mapped pages.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kestrel::pagequeue {

namespace internal {

inline uint64_t ToBig64(uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
  return v;
}

inline uint32_t ToBig32(uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
  return v;
}

}  // namespace internal

inline void PutInt64(uint8_t* p, int64_t v) {
  const uint64_t big = internal::ToBig64(static_cast<uint64_t>(v));
  std::memcpy(p, &big, 8);
}

inline void PutInt32(uint8_t* p, int32_t v) {
  const uint32_t big = internal::ToBig32(static_cast<uint32_t>(v));
  std::memcpy(p, &big, 4);
}

inline int64_t GetInt64(const uint8_t* p) {
  uint64_t big;
  std::memcpy(&big, p, 8);
  return static_cast<int64_t>(internal::ToBig64(big));
}

inline int32_t GetInt32(const uint8_t* p) {
  uint32_t big;
  std::memcpy(&big, p, 4);
  return static_cast<int32_t>(internal::ToBig32(big));
}

// Counters in the meta and front pages are written with one aligned 8-byte
// store, so that a process killed at any instant leaves either the old or the
// new value in the page cache, never a mix of both. `p` must be 8-aligned
// (the counters sit at offsets 0 and 8 of page-aligned mappings).
inline void StoreCounter(uint8_t* p, int64_t v, std::memory_order order) {
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p)).store(internal::ToBig64(static_cast<uint64_t>(v)), order);
}

inline int64_t LoadCounter(uint8_t* p) {
  return static_cast<int64_t>(
      internal::ToBig64(std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p)).load(std::memory_order_acquire)));
}

}  // namespace kestrel::pagequeue
