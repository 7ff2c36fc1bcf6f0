// Syncer: what makes the appends and the front durable (the durability
// invariant's SyncAppends and SyncFront in filequeue.h): one record of the
// sync log, or a sync of the page files (data bytes, and on a side thread
// their index items, then the meta page); and the front page's sync.
//
// Contract: owns the sync log, the side thread and what the syncs have
// covered, all guarded by `mu_`; calls are serialised by it. The caller
// holds the file queue's `pagesMu_` shared (Start: before the queue is
// ready, alone); `mu_` is taken inside it, and the file queue's `headMu_`
// inside `mu_`, briefly, by the AppendsReader; after a record of the log it
// takes the preparer's lock briefly to ask for write-back. Runs on the
// caller's thread (the flusher, Open, Close).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "kit/result/result.h"
#include "kit/sys/mutex.h"
#include "kit/sys/thread_annotations.h"
#include "pagequeue/pagepreparer.h"
#include "pagequeue/queuepages.h"
#include "pagequeue/sidethread.h"
#include "pagequeue/synclog.h"

namespace kestrel::pagequeue {

// What SyncAppends made durable: every item below `head`; `wrote` is false
// when there was nothing new.
struct SyncedAppends {
  int64_t head = 0;
  bool wrote = false;
};

class Syncer {
 public:
  // The front, then where the appends stand: read under `mu_`, in that order
  // (a settle the front counts came after the append of the item's copy, so
  // the head read next covers that copy).
  using AppendsReader = std::function<std::pair<int64_t, AppendPosition>()>;

  // `syncLogSize` as Options::SyncLogSize: the write-back hint comes every
  // eighth of it.
  Syncer(QueuePages& pages, PagePreparer& preparer, int64_t syncLogSize);
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // At Open: nothing is durable beyond `front` (what a process that ended
  // without a sync left may be in the page cache only), and the stored front
  // is `front`: the first sync covers every waiting item, its data bytes
  // from the start of the data page of the item at `front`. With `log` (the
  // items it held were written back), the page files are synced at once,
  // before the log's new lap overwrites its records; with `keepLog` false
  // the log then goes.
  Error Start(int64_t front, const AppendPosition& head, std::unique_ptr<SyncLog> log, bool keepLog) EXCLUDES(mu_);

  // Makes every item below the head `now` reads durable; `throughPages`:
  // through the page files even with a sync log. A failed page sync is done
  // again through the page files, each of its memory pages written again.
  Result<SyncedAppends> SyncAppends(bool throughPages, const AppendsReader& now) EXCLUDES(mu_);
  // Stores and syncs the front that the last successful SyncAppends read;
  // false when it was stored already.
  Result<bool> SyncFront() EXCLUDES(mu_);
  // The front the front page holds durably (Gc counts from it).
  int64_t StoredFront() const { return storedFront_.load(std::memory_order_acquire); }

  // Drops the side thread and the sync log.
  void Close() EXCLUDES(mu_);

 private:
  // One record of the sync log for the items from syncedHead_ up to `head`;
  // false when it does not fit.
  Result<bool> logAppends(int64_t head) REQUIRES(mu_);
  // Syncs the page files over the appends up to `head`, and begins a new lap
  // of the sync log.
  Error syncPages(const AppendPosition& head) REQUIRES(mu_);
  // With a sync log: after a record, the appends the page files hold since
  // the last request start to be written back once they fill an eighth of
  // the log, so that the page files' sync when the log is full finds little
  // left to write.
  void kickWriteback(const AppendPosition& now) REQUIRES(mu_);

  QueuePages& pages_;
  PagePreparer& preparer_;
  const int64_t syncLogSize_;

  sys::Mutex mu_;
  int64_t syncedHead_ GUARDED_BY(mu_) = 0;                // every item below it is durable
  AppendPosition syncedPages_ GUARDED_BY(mu_);            // below it, durable in the page files
  int64_t pendingFront_ GUARDED_BY(mu_) = 0;              // read by the last SyncAppends, for SyncFront
  AppendPosition kicked_ GUARDED_BY(mu_);                 // where the last write-back request ended
  bool resyncAppends_ GUARDED_BY(mu_) = false;            // the last page sync failed
  bool resyncFront_ GUARDED_BY(mu_) = false;              // the last SyncFront failed
  std::unique_ptr<SideThread> sideSync_ GUARDED_BY(mu_);  // made by the first page sync
  std::unique_ptr<SyncLog> syncLog_ GUARDED_BY(mu_);
  // Written under mu_; atomic because Gc reads it under `pagesMu_` alone.
  std::atomic<int64_t> storedFront_{0};
};

}  // namespace kestrel::pagequeue
