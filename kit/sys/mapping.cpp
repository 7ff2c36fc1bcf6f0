// The mapping owner.
#include "kit/sys/mapping.h"

#include <sys/mman.h>

#include <cerrno>

namespace kestrel::sys {

int Mapping::Unmap() {
  if (addr_ == nullptr) return 0;
  // On failure the fields stay set, so the object still holds the mapping.
  if (::munmap(addr_, length_) != 0) return errno;
  addr_ = nullptr;
  length_ = 0;
  return 0;
}

}  // namespace kestrel::sys
