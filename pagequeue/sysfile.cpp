// File descriptor and mapping owners.
#include "pagequeue/sysfile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrel::pagequeue {

std::string ErrnoText(int err) {
  char buf[128];
  // GNU strerror_r returns the message, which may or may not live in buf.
  return ::strerror_r(err, buf, sizeof(buf));
}

int FileHandle::Close() {
  if (fd_ < 0) return 0;
  const int fd = std::exchange(fd_, -1);
  return ::close(fd) == 0 ? 0 : errno;
}

int Mapping::Unmap() {
  if (addr_ == nullptr) return 0;
  if (::munmap(addr_, length_) != 0) return errno;
  addr_ = nullptr;
  length_ = 0;
  return 0;
}

}  // namespace kestrel::pagequeue
