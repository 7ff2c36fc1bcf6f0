// Page file and its shared mapping.
#include "pagequeue/pagefile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "kit/sys/errnotext.h"
#include "kit/sys/files.h"
#include "kit/sys/path.h"
#include "pagequeue/logline.h"

namespace kestrel::pagequeue {

namespace {

constexpr size_t kZeroChunk = 1 << 20;

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + sys::LibcErrnoText(err));
}

Result<int64_t> fileSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error(sys::LibcErrnoText(errno));
  return static_cast<int64_t>(st.st_size);
}

// True when the first `size` bytes of the file are all zero.
Result<bool> allZero(int fd, int64_t size) {
  std::vector<uint8_t> buf(std::min<int64_t>(size, kZeroChunk));
  int64_t at = 0;
  while (at < size) {
    const ssize_t n = ::pread(fd, buf.data(), std::min<int64_t>(size - at, static_cast<int64_t>(buf.size())), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(sys::LibcErrnoText(errno));
    }
    if (n == 0) break;
    if (std::any_of(buf.begin(), buf.begin() + n, [](uint8_t b) { return b != 0; })) return false;
    at += n;
  }
  return true;
}

}  // namespace

PageFile::PageFile(std::string path, int64_t initialMmapSize)
    : initialMmapSize(initialMmapSize), path_(std::move(path)) {}

PageFile::~PageFile() { (void)Close(); }  // nobody is left to hear of a failure

Error PageFile::Open(uint32_t mode) {
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) {
    Error err = sysError("open", path_, errno);
    (void)Close();  // the first error is the one to report
    return err;
  }
  file_ = sys::Fd(fd);

  Result<int64_t> size = fileSize(fd);
  if (!size) return Error("stat " + path_ + ": " + size.error().Text());

  if (*size == 0) {
    if (Error err = init(0)) return err;
  } else if (*size < initialMmapSize) {
    Result<bool> zero = allZero(fd, *size);
    if (!zero) return Error("read " + path_ + ": " + zero.error().Text());
    if (!*zero) {
      return Error("page file " + path_ + " is damaged: " + std::to_string(*size) +
                   " bytes, shorter than its page size of " + std::to_string(initialMmapSize) + " bytes");
    }
    LogLine({"Extend unfinished page file", path_, "from", std::to_string(*size), "to", std::to_string(initialMmapSize),
             "zero bytes."});
    if (Error err = init(*size)) return err;
  }
  // A file just made (or left unfinished by a process that died making it)
  // keeps its name across a machine failure once its directory is synced.
  if (*size < initialMmapSize) {
    if (Error err = sys::SyncDir(sys::ParentPath(path_))) return err;
  }

  if (Error err = mmap(initialMmapSize)) {
    (void)Close();  // the first error is the one to report
    return err;
  }
  if (const int err = file_.Close()) {
    Error e("db file close: " + sys::LibcErrnoText(err));
    (void)Close();  // the first error is the one to report
    return e;
  }
  return Error();
}

void PageFile::Prefault(int64_t from, int64_t to) {
  static const int64_t kMemoryPage = ::sysconf(_SC_PAGESIZE);
  sys::MutexLock lock(mapMu_);  // keeps Close from unmapping under the madvise
  if (data_ == nullptr) return;
  to = std::min(to, MappedSize());
  from = from / kMemoryPage * kMemoryPage;
  if (from >= to) return;
  ::madvise(data_ + from, static_cast<size_t>(to - from), MADV_POPULATE_WRITE);  // a hint: errors do not matter
}

Error PageFile::init(int64_t from) {
  // fallocate reserves the blocks (so that a write through the mapping can
  // never meet a full disk) and reads back as zeros, without copying a page
  // of zeros through the kernel; positional writes remain the fallback for
  // file systems without it.
  if (::fallocate(file_.get(), 0, from, initialMmapSize - from) != 0) {
    if (errno != EOPNOTSUPP && errno != ENOSYS) return sysError("fallocate", path_, errno);
    static const std::vector<uint8_t> zeros(kZeroChunk, 0);
    int64_t at = from;
    while (at < initialMmapSize) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(initialMmapSize - at, kZeroChunk));
      const ssize_t n = ::pwrite(file_.get(), zeros.data(), want, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysError("write", path_, errno);
      }
      at += n;
    }
  }
  if (::fdatasync(file_.get()) != 0) return sysError("fdatasync", path_, errno);
  return Error();
}

Error PageFile::mmap(int64_t length) {
  sys::MutexLock lock(mapMu_);
  Result<int64_t> size = fileSize(file_.get());
  if (!size) return Error("mmap stat error: " + size.error().Text());
  if (Error err = munmap()) return err;

  const size_t len = static_cast<size_t>(std::max(*size, length));
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, file_.get(), 0);
  if (p == MAP_FAILED) return sysError("mmap", path_, errno);
  sys::Mapping mapping(p, len);
  // Items are read in append order but far apart in time: read-ahead would
  // only evict useful pages.
  if (::madvise(p, len, MADV_RANDOM) != 0) return Error("madvise: " + sys::LibcErrnoText(errno));
  dataref_ = std::move(mapping);
  data_ = dataref_.data();
  return Error();
}

Error PageFile::munmap() {
  if (const int err = dataref_.Unmap()) return Error("unmap error: " + sys::LibcErrnoText(err));
  data_ = nullptr;
  return Error();
}

Error PageFile::Sync(int64_t from, int64_t to, bool rewrite) {
  static const int64_t kMemoryPage = ::sysconf(_SC_PAGESIZE);
  sys::MutexLock lock(mapMu_);  // keeps Close from unmapping under the msync
  if (data_ == nullptr) return Error("msync " + path_ + ": the page is not mapped");
  to = std::min(to, MappedSize());
  if (from >= to) return Error();
  const int64_t begin = from / kMemoryPage * kMemoryPage;
  const int64_t end = std::min(MappedSize(), (to + kMemoryPage - 1) / kMemoryPage * kMemoryPage);
  if (rewrite) {
    // An atomic exchange of a word with itself: a write the kernel sees
    // (the page becomes dirty again), harmless to a writer of the same word.
    for (int64_t at = begin; at < end; at += kMemoryPage) {
      std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(data_ + at));
      uint32_t v = word.load(std::memory_order_relaxed);
      while (!word.compare_exchange_weak(v, v, std::memory_order_relaxed)) {}
    }
  }
  if (::msync(data_ + begin, static_cast<size_t>(end - begin), MS_SYNC) != 0) {
    return sysError("msync", path_, errno);
  }
  return Error();
}

Error PageFile::Close() { return closePage(true); }

Error PageFile::Discard() {
  {
    sys::MutexLock lock(mapMu_);
    constexpr size_t kPiece = 2 << 20;  // about a tenth of a millisecond each
    if (opened_ && data_ != nullptr) {
      if (const int err = dataref_.UnmapInPieces(kPiece)) return Error("unmap error: " + sys::LibcErrnoText(err));
      data_ = nullptr;
    }
  }
  return closePage(false);
}

Error PageFile::closePage(bool sync) {
  sys::MutexLock lock(mapMu_);
  if (!opened_) return Error();
  opened_ = false;
  if (sync) {  // best effort, as documented
    if (!dataref_.empty()) {
      ::msync(dataref_.data(), dataref_.size(), MS_SYNC);
    } else if (file_.valid()) {
      ::fdatasync(file_.get());
    }
  }
  if (Error err = munmap()) return err;
  if (const int err = file_.Close()) return Error("db file close: " + sys::LibcErrnoText(err));
  path_.clear();
  return Error();
}

}  // namespace kestrel::pagequeue
