// The owner of a memory mapping (a page file's, shared), released exactly
// once: explicitly (to see the error) or on destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace kestrel::sys {

class Mapping {
 public:
  Mapping() = default;
  // Takes over what mmap(2) returned for `length` bytes.
  Mapping(void* addr, size_t length) : addr_(addr), length_(length) {}
  ~Mapping() { (void)Unmap(); }
  Mapping(Mapping&& o) noexcept : addr_(std::exchange(o.addr_, nullptr)), length_(std::exchange(o.length_, 0)) {}
  Mapping& operator=(Mapping&& o) noexcept {
    if (this != &o) {
      (void)Unmap();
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
  // The same, `piece` bytes (a multiple of the memory page) at a time with
  // a yield of the processor after each: tearing down a large populated
  // mapping keeps the kernel busy for milliseconds, which threads sharing
  // the processor would otherwise wait for in one go. On failure what is
  // left stays mapped (and owned).
  int UnmapInPieces(size_t piece);

 private:
  void* addr_ = nullptr;
  size_t length_ = 0;
};

}  // namespace kestrel::sys
