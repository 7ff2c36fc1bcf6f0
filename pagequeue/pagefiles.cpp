// Numbered page files of one directory.
#include "pagequeue/pagefiles.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "kit/sys/fd.h"
#include "kit/sys/files.h"
#include "kit/sys/path.h"
#include "pagequeue/logline.h"

namespace kestrel::pagequeue {

PageFiles::PageFiles(std::string filePath, int64_t initialMmapSize)
    : initialMmapSize(initialMmapSize), filePath_(std::move(filePath)) {}

PageFiles::~PageFiles() { Close(); }

Result<PageFile*> PageFiles::AcquirePage(int64_t n) {
  std::shared_ptr<sys::Mutex> pageMu;
  {
    sys::MutexLock guard(tablesMu_);
    if (auto it = pages_.find(n); it != pages_.end()) return it->second.get();
    auto& slot = openingMu_[n];
    if (!slot) slot = std::make_shared<sys::Mutex>();
    pageMu = slot;
  }

  sys::MutexLock pageGuard(*pageMu);
  // Runs on every way out: the entry goes once its opener is done (a later
  // caller finds the page in pages_, or opens it anew after a failure). Only
  // our own entry is removed; a newer one may have replaced it.
  auto forgetPageMu = [&]() REQUIRES(tablesMu_) {
    if (auto it = openingMu_.find(n); it != openingMu_.end() && it->second == pageMu) {
      openingMu_.erase(it);
    }
  };
  {
    sys::MutexLock guard(tablesMu_);
    if (auto it = pages_.find(n); it != pages_.end()) {
      forgetPageMu();
      return it->second.get();
    }
  }

  // The file is opened without `tablesMu_`, so that the slow creation of one
  // page (zero fill and sync) does not hold up lookups of the pages in use.
  auto page = std::make_unique<PageFile>(GetFilePath(n), initialMmapSize);
  Error err = page->Open(0666);
  sys::MutexLock guard(tablesMu_);
  forgetPageMu();
  if (err) return err;
  // A page is entered once and never replaced while it is open: pointers to
  // it are handed out without further locking.
  return pages_.try_emplace(n, std::move(page)).first->second.get();
}

std::string PageFiles::GetFilePath(int64_t n) const {
  return sys::JoinPath(filePath_, filePrefix_ + std::to_string(n) + fileSuffix_);
}

int64_t PageFiles::GetFileIndex(std::string_view name) const {
  const size_t dash = name.rfind('-');
  const size_t begin = dash == std::string_view::npos ? 0 : dash + 1;
  const size_t end = name.rfind(fileSuffix_);
  if (end == std::string_view::npos || end < begin) return -1;
  std::string_view digits = name.substr(begin, end - begin);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) return -1;
  return n;
}

PageFiles::Removal PageFiles::TakeBefore(int64_t bound) {
  Removal r;
  sys::MutexLock guard(tablesMu_);
  for (auto it = pages_.begin(); it != pages_.end() && it->first < bound;) {
    r.pages.push_back(std::move(it->second));
    r.files.emplace_back(it->first, GetFilePath(it->first));
    it = pages_.erase(it);
  }
  Result<std::vector<std::string>> names = sys::ListDir(filePath_);
  if (!names) {
    r.listing = names.error();
    return r;
  }
  for (const std::string& name : *names) {
    if (name.size() < fileSuffix_.size() ||
        name.compare(name.size() - fileSuffix_.size(), fileSuffix_.size(), fileSuffix_) != 0) {
      continue;
    }
    const int64_t k = GetFileIndex(name);
    if (k < 0 || k >= bound) continue;
    if (std::none_of(r.files.begin(), r.files.end(), [k](const auto& f) { return f.first == k; })) {
      r.files.emplace_back(k, GetFilePath(k));
    }
  }
  return r;
}

Error PageFiles::Removal::Finish() {
  // The file is deleted next: syncing its dirty pages first would be wasted I/O.
  for (auto& page : pages) (void)page->Discard();
  pages.clear();
  for (const auto& [n, path] : files) {
    LogLine({"Do delete index db file by gc. no=", std::to_string(n)});
    // Cut from its end a piece at a time, yielding between: the kernel frees
    // a file's cached pages and blocks when it is cut, and a whole data
    // page's in one go kept it busy for milliseconds.
    constexpr off_t kPiece = 4 << 20;
    sys::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0) {
      for (off_t size = st.st_size; size > kPiece; size -= kPiece) {
        if (::ftruncate(fd.get(), size - kPiece) != 0) break;
        ::sched_yield();
      }
    }
    ::unlink(path.c_str());
  }
  files.clear();
  return listing;
}

void PageFiles::Close() {
  sys::MutexLock guard(tablesMu_);
  for (auto& [n, page] : pages_) {
    if (Error err = page->Close()) {
      LogLine({"Close DB from map failed. ", std::to_string(n), err.Text()});
    }
  }
  pages_.clear();
  openingMu_.clear();
  filePrefix_.clear();
  fileSuffix_.clear();
  filePath_.clear();
  initialMmapSize = 0;
}

}  // namespace kestrel::pagequeue
