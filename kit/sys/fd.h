// The owner of a file descriptor, the pipe made of two of them, and the
// reads and writes that move all of their bytes.
//
// Every descriptor the service opens lives in an Fd from the call that made
// it to its close; nothing else calls close(2).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kit/result/result.h"

namespace kestrel::sys {

// An open descriptor, or none (-1). Released exactly once: explicitly (to
// see the error) or on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { (void)Close(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      (void)Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // 0 or the errno of close(2). The descriptor is released either way:
  // retrying close is unsafe on Linux.
  int Close();

 private:
  int fd_ = -1;
};

// The two ends of a pipe.
struct Pipe {
  Fd read;
  Fd write;
};

// pipe2(2) with `flags` (O_CLOEXEC, O_NONBLOCK, ...) applied to both ends.
// Error: "pipe: <reason>".
Result<Pipe> OpenPipe(int flags);

// Writes all of `data` at the descriptor's position, going on after short
// writes and interruptions. Returns 0 or the errno.
int WriteAll(int fd, std::string_view data);

// Appends to `out` everything the descriptor gives from its position up to
// its end, going on after interruptions. Returns 0 or the errno (`out` then
// holds what was read before the failure).
int ReadAll(int fd, std::string* out);

}  // namespace kestrel::sys
