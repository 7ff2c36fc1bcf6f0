// CRC-32C, reflected, polynomial 0x82F63B78, initial value and final xor ~0.
#include "pagequeue/checksum.h"

#include <array>
#include <cstring>

namespace kestrel::pagequeue {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;

constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // One step for each bit, lowest first as the CRC is reflected: a 1 shifted out folds the
    // polynomial in. For i = 128, seven plain shifts leave 1 and the eighth gives 0x82F63B78.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();

uint32_t crcTable(uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// The attribute allows the instruction in this function alone, whatever the build targets; call it
// only when kHaveHardware is true.
__attribute__((target("sse4.2"))) uint32_t crcHardware(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word;
    // A copy, because p may have any alignment.
    std::memcpy(&word, p, 8);
    c = __builtin_ia32_crc32di(c, word);
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  for (; n > 0; --n, ++p) c32 = __builtin_ia32_crc32qi(c32, *p);
  return c32;
}

const bool kHaveHardware = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

uint32_t Crc32c(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  if (kHaveHardware) return ~crcHardware(~uint32_t{0}, p, size);
#endif
  return Crc32cByTable(p, size);
}

uint32_t Crc32cByTable(const void* data, size_t size) {
  // The register starts as all ones and is inverted at the end, so for size 0 the two cancel and
  // the result is 0.
  return ~crcTable(~uint32_t{0}, static_cast<const uint8_t*>(data), size);
}

}  // namespace kestrel::pagequeue
