// Crc32c: the CRC-32C (Castagnoli) of a byte string, the check word that an
// index item keeps of its item's bytes. A machine that fails may leave an
// index item on disk whose data never got there (the blocks were not yet
// written back); the check word tells such an item from a whole one.
//
// The SSE 4.2 instruction does the work where the processor has it (about
// 20 ns for a 300-byte item); elsewhere a table does, a byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel::pagequeue {

uint32_t Crc32c(const void* data, size_t size);

// The table's way, which Crc32c takes without the instruction; declared for
// the test that holds both ways to the same answers.
uint32_t Crc32cByTable(const void* data, size_t size);

}  // namespace kestrel::pagequeue
