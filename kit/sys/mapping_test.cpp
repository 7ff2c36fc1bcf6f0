#include "kit/sys/mapping.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace kestrel::sys {
namespace {

// Whether the memory page at `p` is mapped: msync fails with ENOMEM where
// nothing is.
bool mapped(uint8_t* p) { return ::msync(p, 1, MS_ASYNC) == 0 || errno != ENOMEM; }

TEST(MappingTest, UnmapInPiecesUnmapsEveryPieceAndTheRest) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (const size_t pages : {1u, 4u, 10u}) {  // less than a piece, two pieces whole, pieces and a rest
    void* addr = ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(addr, MAP_FAILED);
    auto* first = static_cast<uint8_t*>(addr);
    Mapping m(addr, pages * page);
    for (size_t i = 0; i < pages; ++i) first[i * page] = 1;
    EXPECT_EQ(m.UnmapInPieces(2 * page), 0);
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.size(), 0u);
    for (size_t i = 0; i < pages; ++i) EXPECT_FALSE(mapped(first + i * page)) << pages << " pages, page " << i;
    EXPECT_EQ(m.Unmap(), 0);  // nothing left to do
  }
}

}  // namespace
}  // namespace kestrel::sys
