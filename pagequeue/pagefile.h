// PageFile: one page file of a fixed size, mapped whole and shared.
//
// A page file is created full of zeros and is afterwards read and written only
// through its mapping (MAP_SHARED), so that every write lands in the page
// cache at once and survives the death of the process. Nothing here syncs on
// the write path: the data is forced to disk after the zero fill of a new
// file, when the page is closed, and when its owner asks (Sync).
//
// A page holds no file descriptor once it is mapped: the mapping keeps the
// file, and a queue with a long backlog keeps thousands of pages open, more
// than the usual descriptor limit. The sync at close is an msync of the
// mapping, which writes the same data as fdatasync of the file.
//
// Thread safety: `mapMu_` keeps mapping and closing apart. Reads and writes
// of the page contents through Data() take no lock; the file queue
// serialises them.
#pragma once

#include <cstdint>
#include <string>

#include "kit/result/result.h"
#include "kit/sys/fd.h"
#include "kit/sys/mapping.h"
#include "kit/sys/mutex.h"

namespace kestrel::pagequeue {

class PageFile {
 public:
  // A page that is `opened` but not yet usable: call Open next.
  PageFile(std::string path, int64_t initialMmapSize);
  ~PageFile();
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;

  // Opens or creates the file with these permission bits (the umask applies),
  // fills a new file with InitialMmapSize zero bytes and syncs it and its
  // directory, and maps
  // max(file size, InitialMmapSize) bytes.
  //
  // A file shorter than InitialMmapSize is the trace of a process that died
  // while filling it: when its bytes are all zero it is extended with zeros
  // (and a line says so); otherwise it was cut after use, and Open refuses it
  // with an error rather than hand out zeros in place of lost items.
  //
  Error Open(uint32_t mode);

  // Faults bytes [from, to) of the mapping in writable (best effort; a
  // range beyond the mapping is cut), so that the first writes there take
  // no page faults: for pages about to receive appends. A whole page takes
  // the kernel about a tenth of a second, so the page preparer asks for it
  // a piece at a time (see pagepreparer.h).
  void Prefault(int64_t from, int64_t to);

  // Syncs, unmaps and closes. A second call does nothing.
  Error Close();

  // Like Close, without the sync, and unmapping a piece at a time
  // (sys::Mapping::UnmapInPieces): for a page whose file is deleted next,
  // by a thread that must not keep a processor long (Gc's).
  Error Discard();

  // Makes bytes [from, to) of the page durable: msync(MS_SYNC) of the
  // memory pages that hold them (a range beyond the mapping is cut). With
  // `rewrite`, each of those memory pages is first written again, its first
  // word with its own value in one atomic exchange: after a failed sync the
  // kernel may have marked them clean while the disk never got them.
  Error Sync(int64_t from, int64_t to, bool rewrite = false) EXCLUDES(mapMu_);

  // The page's path; empty once closed.
  const std::string& Path() const { return path_; }

  // The first mapped byte; valid from a successful Open until Close.
  uint8_t* Data() const { return data_; }
  // The mapped length: at least InitialMmapSize.
  int64_t MappedSize() const { return static_cast<int64_t>(dataref_.size()); }

  // The page size: a new file's length and the least mapped length.
  int64_t initialMmapSize;

 private:
  Error closePage(bool sync) EXCLUDES(mapMu_);
  // Writes zeros from `from` up to InitialMmapSize and syncs the file.
  Error init(int64_t from);
  Error mmap(int64_t length) EXCLUDES(mapMu_);
  Error munmap() REQUIRES(mapMu_);

  std::string path_;
  sys::Fd file_;
  uint8_t* data_ = nullptr;
  sys::Mutex mapMu_;
  bool opened_ GUARDED_BY(mapMu_) = true;
  sys::Mapping dataref_;
};

}  // namespace kestrel::pagequeue
