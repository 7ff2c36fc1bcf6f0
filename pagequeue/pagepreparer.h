// PagePreparer: the background task that creates (and faults in) the pages
// appends will enter next (when appends enter a page, the file queue asks
// for the one after it), so that an append rarely waits for a file to be
// created and synced; with a sync log it also starts writing back the page
// files' bytes that the syncer asks for every eighth of the log (a hint: no
// sync), so that the sync of the page files when the log is full has little
// left to do.
//
// A page is faulted in a piece (kPrefaultPiece) at a time, yielding the
// processor after each (see prepare): a whole data page keeps the kernel
// busy for about a tenth of a second, which on a machine whose processors
// all run I/O threads was one of them waiting for it.
//
// Contract: one thread of its own, between Start and Stop. RequestPages and
// RequestWriteback may be called from any thread, with or without the file
// queue's locks (they take only `mu_`, briefly, and never wait). The thread
// holds `mu_` only to take the requests, and the file queue's `pagesMu_`
// shared, after releasing `mu_`, while it prepares pages. It skips a page the
// head has already left: a request can be served late, after Gc deleted that
// page, and must not bring it back as a stray file. A failure is left to the
// append that needs the page, which tries again and reports it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "kit/sys/mutex.h"
#include "kit/sys/thread_annotations.h"
#include "pagequeue/queuepages.h"
#include "pagequeue/rwlock.h"

namespace kestrel::pagequeue {

class PagePreparer {
 public:
  // `headIndex` and `headDataPage` are the file queue's counters, read to
  // skip pages the head has left.
  PagePreparer(QueuePages& pages, RWLock& pagesMu, const std::atomic<int64_t>& headIndex,
               const std::atomic<int64_t>& headDataPage);
  // Stops the thread if it still runs.
  ~PagePreparer();
  PagePreparer(const PagePreparer&) = delete;
  PagePreparer& operator=(const PagePreparer&) = delete;

  void Start() EXCLUDES(mu_);
  // Ends the thread and drops the requests not yet served. The thread may be
  // started again.
  void Stop() EXCLUDES(mu_);

  // Asks for data page `dataPage` and index page `indexPage` (-1: none);
  // requests not yet served merge into the highest of each.
  void RequestPages(int64_t dataPage, int64_t indexPage) EXCLUDES(mu_);
  // Asks to start writing back the page files' bytes of the appends from
  // `from` to `to`; requests not yet served merge into one range from the
  // oldest.
  void RequestWriteback(const AppendPosition& from, const AppendPosition& to) EXCLUDES(mu_);

 private:
  // 256 KiB: about 0.2 ms of the kernel's time.
  static constexpr int64_t kPrefaultPiece = 256 << 10;

  void run() EXCLUDES(mu_);
  // Makes page `n` of `family` and faults it in, unless the head's page
  // (`headPage`, read under `pagesMu_`) has passed it.
  void prepare(PageFiles& family, int64_t n, const std::function<int64_t()>& headPage) EXCLUDES(mu_);
  void startWriteback(const AppendPosition& from, const AppendPosition& to) const;

  QueuePages& pages_;
  RWLock& pagesMu_;
  const std::atomic<int64_t>& headIndex_;
  const std::atomic<int64_t>& headDataPage_;

  sys::Mutex mu_;
  sys::CondVar cv_;
  bool running_ GUARDED_BY(mu_) = false;    // between Start and Stop
  int64_t dataPage_ GUARDED_BY(mu_) = -1;   // the data page to prepare next, or -1
  int64_t indexPage_ GUARDED_BY(mu_) = -1;  // the index page to prepare next, or -1
  std::optional<std::pair<AppendPosition, AppendPosition>> writeback_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace kestrel::pagequeue
