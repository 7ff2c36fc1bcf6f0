// The mapping owner.
#include "pagequeue/sysfile.h"

#include <sys/mman.h>

#include <cerrno>

namespace kestrel::pagequeue {

int Mapping::Unmap() {
  if (addr_ == nullptr) return 0;
  if (::munmap(addr_, length_) != 0) return errno;
  // With addr_ null, a later call or the destructor returns 0 and unmaps nothing twice.
  addr_ = nullptr;
  length_ = 0;
  return 0;
}

}  // namespace kestrel::pagequeue
