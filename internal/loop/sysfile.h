// The few file-system helpers of the failover loop: an owned descriptor,
// errors in the form "<op> <path>: <reason>" (the system's reason in lower
// case, as the rest of the service words them), path joining, and a rename
// that never replaces an existing file.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kit/result/result.h"

namespace kestrel::loop {

// The system's text for an errno value, first letter in lower case.
std::string ErrnoText(int err);
// "<op> <path>: <reason>".
Error PathError(std::string_view op, std::string_view path, int err);

// `dir` + "/" + `name`, without doubling a trailing slash of `dir`.
std::string JoinPath(std::string_view dir, std::string_view name);
// Everything before the last "/" ("." when there is none, "/" for a
// top-level path).
std::string ParentPath(std::string_view path);
// The text after the last "/".
std::string_view BaseName(std::string_view path);
bool EndsWith(std::string_view text, std::string_view suffix);

// Renames `from` to `to` only when `to` does not exist (renameat2 with
// RENAME_NOREPLACE; a link and an unlink where the file system lacks it).
// Returns 0 or the errno; EEXIST when `to` exists.
int RenameNoReplace(const std::string& from, const std::string& to);

// An open descriptor, closed exactly once: by Close (to see its error) or
// on destruction.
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
  // 0 or the errno of close(2); the descriptor is released either way.
  int Close();

 private:
  int fd_ = -1;
};

// Writes all of `data` at the descriptor's position, retrying short writes
// and interruptions. Returns 0 or the errno.
int WriteAll(int fd, std::string_view data);

}  // namespace kestrel::loop
