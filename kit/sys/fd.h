// Owners of a file descriptor and of an open directory listing, each
// released exactly once (explicitly, to see the error, or on destruction),
// and a write that hands over all of its bytes.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kestrel::sys {

// An open descriptor, or none (-1).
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

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
// An open directory listing; empty when opendir failed (errno says why).
using Dir = std::unique_ptr<DIR, DirCloser>;

inline Dir OpenDir(const std::string& path) { return Dir(::opendir(path.c_str())); }

// Writes all of `data` at the descriptor's position, retrying short writes
// and interruptions. Returns 0 or the errno.
int WriteAll(int fd, std::string_view data);

}  // namespace kestrel::sys
