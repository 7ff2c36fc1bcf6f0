// Helpers shared by the page-queue tests: a scratch directory, whole-file
// reads and writes that do not go through the code under test, small pages
// with items that fill them quickly, and takes that copy the items out.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pagequeue/filequeue.h"

namespace kestrel::pagequeue::testing {

// Small pages so that page switches happen within a handful of items:
// 100-byte data pages and 4 index items per index page.
inline Options SmallPages() {
  Options o;
  o.DataPageSize = 100;
  o.IndexItemsPerPage = 2;
  return o;
}

// Item n, padded to 30 bytes: three to a small data page.
inline std::string PaddedItem(int n) {
  std::string s = "item-" + std::to_string(n);
  s.resize(30, '.');
  return s;
}

// One item taken with TakeBatch, its bytes copied out.
struct Taken {
  int64_t index = -1;  // -1: nothing was waiting
  std::string data;
  Error err;
};

// Takes up to `max` waiting items and leaves them out, unsettled.
inline std::vector<Taken> TakeUpTo(FileQueue& q, int64_t max) {
  std::vector<Taken> out;
  q.TakeBatch(max, [&](int64_t index, std::string_view bytes, const Error& err) {
    out.push_back({index, std::string(bytes), err});
  });
  return out;
}

// Takes the next item and settles it at once: a receiver that is done with
// an item as soon as it has it.
inline Taken TakeAndSettle(FileQueue& q) {
  std::vector<Taken> one = TakeUpTo(q, 1);
  if (one.empty()) return Taken{};
  q.Settle(one[0].index);
  return one[0];
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pagequeue-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Big-endian reads written out byte by byte, independent of the queue's own
// helpers, so that the tests check the format rather than restate the code.
inline int64_t BigEndian(const std::vector<uint8_t>& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | b.at(at + i);
  if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

}  // namespace kestrel::pagequeue::testing

namespace kestrel::pagequeue::testing {

// Report slots of the crash-test writer (see crash_writer.cpp).
constexpr uint64_t kCrashReportSlots = 1 << 19;

// Self-checking items for the crash test: 8 to 607 bytes whose first 8 bytes
// are a tag (big-endian) and whose length and remaining bytes follow from it,
// so that a torn or misplaced item cannot pass for a whole one.
inline uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

inline std::string MakeCrashItem(uint64_t tag) {
  uint64_t h = Mix(tag);
  std::string s(8 + h % 600, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(tag >> (56 - 8 * i));
  for (size_t i = 8; i < s.size(); ++i) {
    if (i % 8 == 0) h = Mix(h + i);
    s[i] = static_cast<char>(h >> (8 * (i % 8)));
  }
  return s;
}

// The tag of a whole crash item, or nothing when the bytes are not one.
inline std::optional<uint64_t> CheckCrashItem(const std::string& s) {
  if (s.size() < 8) return std::nullopt;
  uint64_t tag = 0;
  for (int i = 0; i < 8; ++i) tag = (tag << 8) | static_cast<uint8_t>(s[i]);
  if (MakeCrashItem(tag) != s) return std::nullopt;
  return tag;
}

}  // namespace kestrel::pagequeue::testing
