// PageFiles: a numbered family of page files in one directory
// (page-0.dat, page-1.dat, ...), its table of open pages, and the deletion of
// pages that are no longer needed.
//
// A page is opened (and created, zero-filled, if missing) on its first
// acquisition and stays open and mapped until RemoveBeforeIndex or Close drops
// it. `tablesMu_` guards both tables; a per-number mutex makes concurrent
// first acquisitions of one page open its file once, while different pages
// can be opened at the same time. Lock order: a page number's mutex, then
// `tablesMu_`. The opener holds its page's mutex across the open and takes
// `tablesMu_` briefly inside it (to look up and to enter the page); a page's
// mutex is never taken while `tablesMu_` is held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/result/result.h"
#include "kit/sys/mutex.h"
#include "pagequeue/pagefile.h"

namespace kestrel::pagequeue {

class PageFiles {
 public:
  PageFiles(std::string filePath, int64_t initialMmapSize);
  ~PageFiles();
  PageFiles(const PageFiles&) = delete;
  PageFiles& operator=(const PageFiles&) = delete;

  // The open page number n, opened on first use. The factory keeps ownership:
  // the pointer stays valid until the page is removed or the factory closed.
  // A failed open enters nothing, so the next call tries again.
  Result<PageFile*> AcquirePage(int64_t n);

  // filePath + "/page-" + n + ".dat".
  std::string GetFilePath(int64_t n) const;

  // The pages below `bound` on their way out (TakeBefore): the open ones,
  // out of the table, and the names of every file below `bound` (pages
  // left by an earlier run included). Finish closes and deletes them; it
  // needs no lock and touches nothing of the factory's, so the slow part
  // (unmapping a page of 128 MiB and deleting its file, whose cached pages
  // the kernel frees then, tens of milliseconds) keeps no caller waiting.
  // Failed deletions are ignored; only a failed directory listing is
  // returned, after the open pages were dropped.
  struct Removal {
    std::vector<std::unique_ptr<PageFile>> pages;
    std::vector<std::pair<int64_t, std::string>> files;  // number, path
    Error listing;
    Error Finish();
  };
  // Between TakeBefore and Finish no page below `bound` may be acquired:
  // Finish would delete its file.
  Removal TakeBefore(int64_t bound);
  Error RemoveBeforeIndex(int64_t bound) { return TakeBefore(bound).Finish(); }

  // The page number in a file name such as "page-12.dat", or -1.
  int64_t GetFileIndex(std::string_view name) const;

  // Closes every open page (failures are logged) and empties the factory.
  void Close();

  int64_t initialMmapSize;

 private:
  sys::Mutex tablesMu_;
  // Per page number, held while that page is opened.
  std::map<int64_t, std::shared_ptr<sys::Mutex>> openingMu_ GUARDED_BY(tablesMu_);
  std::map<int64_t, std::unique_ptr<PageFile>> pages_ GUARDED_BY(tablesMu_);
  std::string filePrefix_ = "page-";
  std::string fileSuffix_ = ".dat";
  std::string filePath_;
};

}  // namespace kestrel::pagequeue
