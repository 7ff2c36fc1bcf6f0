// Descriptor owner, pipes, and the full read and write.
#include "kit/sys/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kit/sys/errnotext.h"

namespace kestrel::sys {

int Fd::Close() {
  if (fd_ < 0) return 0;
  // The field is cleared before close(2) reports, so even after a failure a second Close() or the
  // destructor does nothing.
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

Result<Pipe> OpenPipe(int flags) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) return Error("pipe: " + ErrnoText(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a short write only the rest is offered again: 4 of 10 bytes written leaves 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int ReadAll(int fd, std::string* out) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means the end; on a pipe it comes once every write end is closed.
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace kestrel::sys
