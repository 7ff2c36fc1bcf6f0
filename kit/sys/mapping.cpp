// The mapping owner.
#include "kit/sys/mapping.h"

#include <sched.h>
#include <sys/mman.h>

#include <cerrno>

namespace kestrel::sys {

int Mapping::Unmap() {
  if (addr_ == nullptr) return 0;
  if (::munmap(addr_, length_) != 0) return errno;
  // Cleared only after success, so a repeated call or the destructor won't unmap addresses reused
  // since.
  addr_ = nullptr;
  length_ = 0;
  return 0;
}

int Mapping::UnmapInPieces(size_t piece) {
  while (addr_ != nullptr && length_ > piece) {
    if (::munmap(addr_, piece) != 0) return errno;
    addr_ = static_cast<uint8_t*>(addr_) + piece;
    length_ -= piece;
    ::sched_yield();
  }
  // Ten pages in pieces of two: four rounds leave two pages, which Unmap releases, clearing the
  // fields.
  return Unmap();
}

}  // namespace kestrel::sys
