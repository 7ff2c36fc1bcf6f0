// Owners of the operating-system resources behind a page: a file descriptor
// and a shared mapping. Each releases its resource exactly once, either
// explicitly (to see the error) or on destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace kestrel::pagequeue {

// The text of an errno value (thread-safe).
std::string ErrnoText(int err);

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { Close(); }
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor; returns 0 or the errno of close(2). The descriptor
  // is released either way (retrying close is unsafe on Linux).
  int Close();

 private:
  int fd_ = -1;
};

class Mapping {
 public:
  Mapping() = default;
  Mapping(void* addr, size_t length) : addr_(addr), length_(length) {}
  ~Mapping() { Unmap(); }
  Mapping(Mapping&& o) noexcept
      : addr_(std::exchange(o.addr_, nullptr)), length_(std::exchange(o.length_, 0)) {}
  Mapping& operator=(Mapping&& o) noexcept {
    if (this != &o) {
      Unmap();
      addr_ = std::exchange(o.addr_, nullptr);
      length_ = std::exchange(o.length_, 0);
    }
    return *this;
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  uint8_t* data() const { return static_cast<uint8_t*>(addr_); }
  size_t size() const { return length_; }
  bool empty() const { return addr_ == nullptr; }
  // Drops the mapping; returns 0 or the errno of munmap(2). On failure the
  // mapping is kept so that a later call (or the destructor) can retry.
  int Unmap();

 private:
  void* addr_ = nullptr;
  size_t length_ = 0;
};

}  // namespace kestrel::pagequeue
