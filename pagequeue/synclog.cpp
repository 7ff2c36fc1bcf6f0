// Sync log: reading the current lap at Open, and writing records.
#include "pagequeue/synclog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "kit/sys/errnotext.h"
#include "pagequeue/checksum.h"
#include "pagequeue/ints.h"
#include "pagequeue/pagefile.h"

namespace kestrel::pagequeue {

namespace {

constexpr int64_t kLengthField = 12;  // in an index item: 4 bytes, the item's length

int64_t roundUp(int64_t n) { return (n + SyncLog::kBlock - 1) / SyncLog::kBlock * SyncLog::kBlock; }

// The record at `at` of the `size` bytes at `file`, when it is whole.
struct Record {
  int64_t lap = 0;
  int64_t first = 0;
  int64_t count = 0;
  int64_t length = 0;
};
bool readRecord(const uint8_t* file, int64_t size, int64_t at, Record* out) {
  if (size - at < SyncLog::kHeaderSize) return false;
  const uint8_t* p = file + at;
  if (static_cast<uint32_t>(GetInt32(p)) != SyncLog::kMagic) return false;
  Record r{GetInt64(p + 8), GetInt64(p + 16), static_cast<uint32_t>(GetInt32(p + 24)),
           static_cast<uint32_t>(GetInt32(p + 28))};
  if (r.lap <= 0 || r.lap >= SyncLog::kMaxLap || r.first < 0 || r.count <= 0 || r.length < SyncLog::kHeaderSize ||
      r.length > size - at) {
    return false;
  }
  if (static_cast<uint32_t>(GetInt32(p + 4)) != Crc32c(p + 8, static_cast<size_t>(r.length - 8))) return false;
  // The items must fill the record exactly.
  int64_t used = SyncLog::kHeaderSize;
  for (int64_t i = 0; i < r.count; ++i) {
    if (r.length - used < SyncLog::kIndexItemSize) return false;
    const int64_t len = static_cast<uint32_t>(GetInt32(p + used + kLengthField));
    used += SyncLog::kIndexItemSize;
    if (len <= 0 || len > r.length - used) return false;
    used += len;
  }
  if (used != r.length) return false;
  *out = r;
  return true;
}

}  // namespace

Result<SyncLog::Opened> SyncLog::Open(const std::string& path, int64_t size) {
  if (size <= 0 || size % kBlock != 0 || size > kMaxSize) {
    return Error("invalid sync log size " + std::to_string(size) + ": a positive multiple of " +
                 std::to_string(kBlock) + " up to " + std::to_string(kMaxSize));
  }
  Opened opened;
  int64_t maxLap = 0;
  int64_t fileSize = 0;
  {
    // A page file: made full of zeros and synced with its directory before
    // the first record, and read here through its mapping.
    PageFile mapped(path, size);
    if (Error err = mapped.Open(0666)) return Error::Wrap("open the sync log", err);
    fileSize = std::min<int64_t>(mapped.MappedSize() / kBlock * kBlock, kMaxSize);
    const uint8_t* file = mapped.Data();
    // Every record anywhere counts for the next lap's number, so that no
    // later lap takes the number of one whose records are still on disk.
    for (int64_t at = 0; at < fileSize; at += kBlock) {
      Record r;
      if (readRecord(file, fileSize, at, &r)) maxLap = std::max(maxLap, r.lap);
    }
    Record r;
    int64_t lap = 0;
    int64_t next = 0;
    for (int64_t at = 0; readRecord(file, fileSize, at, &r); at += roundUp(r.length)) {
      if (lap == 0) {
        lap = r.lap;
      } else if (r.lap != lap || r.first != next) {
        break;
      }
      const uint8_t* p = file + at + kHeaderSize;
      for (int64_t i = 0; i < r.count; ++i) {
        const int64_t len = static_cast<uint32_t>(GetInt32(p + kLengthField));
        opened.items.push_back({r.first + i, std::string(reinterpret_cast<const char*>(p), kIndexItemSize),
                                std::string(reinterpret_cast<const char*>(p + kIndexItemSize), len)});
        p += kIndexItemSize + len;
      }
      next = r.first + r.count;
    }
    if (Error err = mapped.Close()) return Error::Wrap("close the sync log's mapping", err);
  }
  // Without the page cache, so that a write is one request to the disk; a
  // file system that refuses direct I/O still gets synchronous writes.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_DSYNC | O_DIRECT);
  if (fd < 0 && errno == EINVAL) fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_DSYNC);
  if (fd < 0) return Error("open " + path + ": " + sys::LibcErrnoText(errno));
  opened.log = std::make_unique<SyncLog>(Token{}, path, sys::Fd(fd), fileSize, maxLap + 1);
  return opened;
}

SyncLog::SyncLog(Token, std::string path, sys::Fd file, int64_t size, int64_t lap)
    : path_(std::move(path)), file_(std::move(file)), size_(size), lap_(lap) {}

SyncLog::~SyncLog() = default;

void SyncLog::reserve(int64_t bytes) {
  if (length_ + bytes <= capacity_) return;
  const int64_t capacity = roundUp(std::max({length_ + bytes, capacity_ * 2, int64_t{1} << 20}));
  std::unique_ptr<uint8_t, FreeBuffer> grown(
      static_cast<uint8_t*>(std::aligned_alloc(kBlock, static_cast<size_t>(capacity))));
  if (!grown) throw std::bad_alloc();
  if (length_ > 0) std::memcpy(grown.get(), record_.get(), static_cast<size_t>(length_));
  record_ = std::move(grown);
  capacity_ = capacity;
}

void SyncLog::Begin(int64_t first) {
  length_ = 0;
  count_ = 0;
  reserve(kHeaderSize);
  uint8_t* p = record_.get();
  PutInt32(p, static_cast<int32_t>(kMagic));
  PutInt64(p + 8, lap_);
  PutInt64(p + 16, first);
  length_ = kHeaderSize;
}

bool SyncLog::Add(const uint8_t* indexItem, std::string_view bytes) {
  const int64_t add = kIndexItemSize + static_cast<int64_t>(bytes.size());
  if (roundUp(length_ + add) > size_ - offset_) return false;
  reserve(add);
  uint8_t* p = record_.get() + length_;
  std::memcpy(p, indexItem, kIndexItemSize);
  std::memcpy(p + kIndexItemSize, bytes.data(), bytes.size());
  length_ += add;
  ++count_;
  return true;
}

Error SyncLog::Write() {
  uint8_t* p = record_.get();
  PutInt32(p + 24, static_cast<int32_t>(count_));
  PutInt32(p + 28, static_cast<int32_t>(length_));
  PutInt32(p + 4, static_cast<int32_t>(Crc32c(p + 8, static_cast<size_t>(length_ - 8))));
  const int64_t padded = roundUp(length_);
  reserve(padded - length_);
  std::memset(record_.get() + length_, 0, static_cast<size_t>(padded - length_));
  p = record_.get();
  int64_t done = 0;
  while (done < padded) {
    const ssize_t n = ::pwrite(file_.get(), p + done, static_cast<size_t>(padded - done), offset_ + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error("write " + path_ + ": " + (n < 0 ? sys::LibcErrnoText(errno) : "nothing written"));
    done += n;
  }
  offset_ += padded;
  return Error();
}

void SyncLog::NewLap() {
  ++lap_;
  offset_ = 0;
}

}  // namespace kestrel::pagequeue
