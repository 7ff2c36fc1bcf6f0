// FileQueue: a persistent first-in-first-out queue of byte strings kept in
// memory-mapped page files under one directory.
//
// Every appended item gets an index, a counter that starts at 0 and only
// grows. Items are appended at the head and taken at the take position.
//
// The settle rule (what makes delivery at-least-once): the stored front, the
// counter in the front page, is the lowest index whose item is not yet
// settled. TakeBatch hands items out and moves only the take position,
// which lives in memory; an item stays in the queue until its receiver calls
// Settle (for a send: delivered, or appended to the queue again). Items are
// settled in any order, and the stored front moves over every settled item
// up to the first one still out. So the front page keeps its meaning, "the
// next item to deliver", for any reader: after a restart the take position
// starts at the stored front, and every item from there on is delivered
// again: those out when the process died, and those above the lowest of
// them that had been settled already (the duplicates). Gc deletes only
// pages wholly before the stored front.
//
// On disk, the queue directory holds four sub-directories of page files named
// page-N.dat, every integer big-endian (the fields: IndexItemLayout in
// indexitem.h, MetaPageLayout and FrontPageLayout in queuepages.h):
//   index/        index pages of itemsPerPage index items; the item of index i
//                 is in page i >> IndexItemsPerPage at byte
//                 (i mod itemsPerPage) * IndexItemLayout::kSize
//   data/         data pages of DataPageSize bytes, items back to back; an
//                 item never spans two pages
//   meta_data/    page-0.dat, a MetaPageLayout
//   front_index/  page-0.dat, a FrontPageLayout
//
// Durability invariant (the heart of crash safety): an append writes the item
// bytes, then its index item (with the check word of the bytes), then the
// head counter, the latter with one aligned 8-byte release store. A process
// killed between any two of these steps leaves the head counter at its old
// value, so the next Open sees nothing of the cut append, and the next
// append overwrites its remains. A batch append writes the bytes and index
// items of all its items and then the head counter once: a process killed
// before that store leaves none of the batch.
// Settling orders itself after the receiver's own writes: a receiver that
// appends an item again calls Settle only once that append has returned, so
// a process killed in between leaves both copies (a duplicate, never a loss).
// Everything reaches the page cache through shared mappings, so nothing that
// an operation finished is lost when the process dies.
//
// A machine that fails keeps only what reached the disk, and the kernel
// writes dirty pages back in no particular order. Two things keep the queue
// sound across that:
//   - Open drops a torn tail (recovery.h): it walks down from the head to
//     the newest item whose index item, data and check word are whole,
//     moves the head just past it and clears the index items it dropped
//     (DroppedAtOpen counts them). An item further down that is not whole
//     (its blocks lost while later ones survived) fails its check when
//     taken, and is never handed out. Of a batch whose head store reached
//     the disk before all of its items did, the whole items before the
//     first torn one stay.
//   - SyncAppends (the syncer, syncer.h) makes everything appended so far
//     durable. Syncing the page files: the data bytes and their index items
//     together (two syncs in flight at once), then, once both have
//     finished, the meta page. The head therefore reaches the disk by a sync
//     only after the items it lists. The two syncs before it need no order
//     between them: an index item that reaches the disk without its bytes
//     fails its check word, and is dropped or skipped as above. (The kernel
//     may still write the meta page back early, as it may any page: the
//     same check words cover that.)
//   - With Options::SyncLogSize, SyncAppends writes the new items (index
//     items and bytes) as one record of the sync log instead (synclog.h),
//     durable when the write returns, and leaves the page files to the
//     kernel; it syncs the page files, and begins a new lap of the log, when
//     the record does not fit into what is left of the lap. Open writes
//     back every item of the log's lap from the front on that the page files
//     do not hold whole (at the data page and offset its index item names,
//     where it was appended): below the newest whole item too, since the
//     kernel may have written back a later item and not an earlier one. The
//     head moves past the items beyond it; only what lies beyond those is
//     dropped. Open then syncs the page files, before the first record of a
//     new lap can overwrite the old: an item a sync made durable is
//     therefore whole in the page files, or in the log's current lap, or
//     both. Close syncs the page files. Open without a sync log reads a log
//     that an earlier run left all the same (after a machine failure it may
//     hold the only copy of items a sync covered), writes back and syncs
//     what it holds as above, and only then removes it.
//   - With Options::SyncedFront (a sync policy), SyncFront then stores in
//     the front page the front that SyncAppends read before it began, and
//     syncs it. Settles touch only the front in memory. So the stored front never passes an
//     item whose re-appended copy is not yet durable: the front may lag
//     (items delivered again after a failure), never lead. Without it (no
//     sync policy) every settle stores the front at once, and the machine's
//     write-back decides what survives.
// A sync that fails leaves its range to the next one, which writes every
// page of it again (the kernel may have marked the pages clean).
//
// Page files are created (and faulted in) ahead of need by a background
// task, the page preparer (pagepreparer.h), which with a sync log also
// starts writing back the appends' bytes every eighth of the log. A new page
// file and the queue's directories are synced with their directory when
// they are made (PageFile::Open, QueuePages::MakeDirs), so a machine failure
// keeps their names.
//
// Data pages are numbered in append order for the life of the queue: after a
// restart, appends continue right after the newest item (in its page), even
// when nothing is waiting. Gc relies on this order when it deletes every data
// page below the one of the last item the stored front passed.
//
// Locks, in the order they are taken: `pagesMu_`, then `headMu_` (appends) or
// `frontMu_` (takes and settles: the take position, the settle window and
// the stored front), then the page families' locks. A sync takes the
// syncer's lock inside `pagesMu_` shared and `headMu_` inside that; the page
// preparer's lock is innermost (see their headers).
// Every operation that touches pages holds `pagesMu_` shared; Gc and Close
// hold it exclusively, so no page is deleted or closed under a reader, and a
// waiting Gc or Close is not starved by appends (RWLock lets writers in
// first). Gc holds it only to take its pages out of the tables; their
// unmapping and deletion, the slow part, follow without it. Appends and takes may run concurrently: a take reads only
// items published by the head counter, and appends never touch published items. frontIndex, takeIndex and headIndex are
// atomics, read without locks by Size and IsEmpty.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result/result.h"
#include "kit/sys/mutex.h"
#include "pagequeue/indexitem.h"
#include "pagequeue/pagefile.h"
#include "pagequeue/pagepreparer.h"
#include "pagequeue/queuepages.h"
#include "pagequeue/rwlock.h"
#include "pagequeue/settlewindow.h"
#include "pagequeue/stampring.h"
#include "pagequeue/syncer.h"

namespace kestrel::pagequeue {

// The fields keep the names the queue's options have in the service's
// design.
struct Options {
  // NOLINTBEGIN(readability-identifier-naming)
  // Size of a data page in bytes; an item may not be longer. At most 2^31 - 1.
  int64_t DataPageSize = 128 * 1024 * 1024;
  // Base-2 logarithm of the index items per index page (0 to 25).
  int64_t IndexItemsPerPage = 17;
  // Under a sync policy: the front page is written by SyncFront only (see
  // the durability invariant).
  bool SyncedFront = false;
  // With SyncedFront: the size in bytes of the sync log through which
  // SyncAppends makes appends durable (a multiple of 4096 below 2 GiB);
  // 0: none, SyncAppends syncs the page files.
  int64_t SyncLogSize = 0;
  // NOLINTEND(readability-identifier-naming)
};

Options DefaultQueueOptions();

// When an item was appended: the Unix seconds its index item holds, and, for
// an item this process appended, a finer stamp (steady clock, nanoseconds)
// kept in memory; 0 when there is none (an item found in the queue at Open,
// or a copy of one).
struct Appended {
  int64_t unixSeconds = 0;
  int64_t stamp = 0;
};

// The stamps kept in memory: those of the last 2^16 appends (1 MiB). An
// item taken later than that falls back to its index item's seconds.
inline constexpr int kStampRingBits = 16;

// The queue composes its units: QueuePages (the page files), recovery at
// Open (recovery.h), the Syncer, the PagePreparer; it keeps appends, takes,
// settles and Gc.
class FileQueue {
 public:
  FileQueue();
  // Closes the queue if it is still open.
  ~FileQueue();
  FileQueue(const FileQueue&) = delete;
  FileQueue& operator=(const FileQueue&) = delete;

  // Opens (creating if needed) the queue in dir + "/" + queueName. Without
  // options the defaults apply.
  Error Open(const std::string& dir, const std::string& queueName, std::optional<Options> options = std::nullopt);

  // Appends a copy of the item and returns its index. Thread-safe.
  Result<int64_t> Enqueue(std::string_view item);
  // Appends copies of the items, in order and with consecutive indexes,
  // under one hold of the append lock, and makes them visible together
  // (one head store); returns the index of the first (the head, for no
  // items). An item that could never be appended (empty, or larger than a
  // data page) refuses the whole batch before anything is written. A
  // failure midway (a page that cannot be made) keeps the items before the
  // failing one, visible, and its error says how many they are.
  // Thread-safe.
  Result<int64_t> EnqueueBatch(std::span<const std::string_view> items);
  // Appends a copy of an item taken before (whose send failed), keeping
  // when it was first appended. Thread-safe.
  Result<int64_t> EnqueueAgain(std::string_view item, Appended first);

  // Takes up to `max` waiting items at once, for delivery, leaving them in
  // the queue until Settle: one pass through the front lock moves the take
  // position over all of them (the stored front stays), then each is handed,
  // in index order, to `read(index, bytes, err)`. `bytes` lies in the page
  // and is valid during the call only. An item that cannot be read comes
  // with `err` set and no bytes: it was taken all the same, and the caller
  // settles it. `read` runs under `pagesMu_` and must not call into the queue
  // (a waiting Gc would keep it out). Returns the number of items taken, 0
  // when none was waiting. With `appended`, it receives one entry per item
  // taken, in the same order, before that item is read: when it was
  // appended (an unreadable item's is zero). A stamp that has left the
  // ring is rebuilt from the index item's seconds for the items appended
  // since Open.
  using BatchReader = std::function<void(int64_t index, std::string_view bytes, const Error& err)>;
  int64_t TakeBatch(int64_t max, const BatchReader& read, std::vector<Appended>* appended = nullptr);
  // The item `index` (from TakeBatch) is done with. The stored front moves
  // past every settled item below the lowest one still out. Settling an
  // index that is not out does nothing. Thread-safe.
  void Settle(int64_t index);

  // The buffer's size: head - stored front, every item not yet settled
  // (what a restart would find), taken or not.
  int64_t Size() const;
  // Reads the take position and the head with seq_cst.
  bool IsEmpty() const;
  // The stored front: the lowest index not yet settled.
  int64_t FrontIndex() const { return frontIndex_.load(std::memory_order_acquire); }
  int64_t HeadIndex() const { return headIndex_.load(std::memory_order_acquire); }

  // The Unix seconds of the item at the stored front, the oldest one not
  // yet settled; none when nothing waits (or its index item is damaged).
  std::optional<int64_t> FrontAppendTime();

  // Deletes the index and data pages that lie wholly before the last item
  // passed by the stored front, and moves the tail to that item (in memory;
  // the meta page gets it with the next append). Appends and takes wait
  // only while the pages leave the tables (see PageFiles::TakeBefore).
  Error Gc();

  // What SyncAppends made durable (see SyncedAppends in syncer.h).
  using Synced = SyncedAppends;
  // Makes every item appended before the call durable (see the durability
  // invariant): one record of the sync log, or msync of the new data bytes
  // and, on a side thread at the same time, of their index items; then of
  // the meta page. Reads the front first, for SyncFront. One caller at a
  // time is enough; calls are serialised.
  Result<Synced> SyncAppends();
  // With SyncedFront: stores and syncs the front that the last successful
  // SyncAppends read. Returns whether it wrote (false: stored already).
  Result<bool> SyncFront();

  // Items of a torn tail that Open dropped.
  int64_t DroppedAtOpen() const { return droppedAtOpen_; }
  // Items Open wrote back from the sync log.
  int64_t RestoredAtOpen() const { return restoredAtOpen_; }

  // Stops the page preparer and closes every page (a page that fails to
  // close is dropped all the same); with SyncedFront, syncs the appends and
  // the front first. A second call does nothing.
  void Close();

 private:
  // Closed: before Open and after Close. Opening: Open got past its
  // argument checks (and may have failed; only Close leaves it). Ready: Open
  // finished.
  enum class State { kClosed, kOpening, kReady };

  Error checkReady() const REQUIRES_SHARED(pagesMu_);
  Error checkItem(std::string_view item) const;
  Error writeItem(std::string_view item, uint32_t check, int64_t index, const Appended& when) REQUIRES_SHARED(pagesMu_)
      REQUIRES(headMu_);
  Result<int64_t> appendOne(std::string_view item, const Appended& when);
  // The stamp of a taken item (see TakeBatch).
  int64_t stampOf(int64_t index, int64_t appendTime) const;
  void commit(int64_t next) REQUIRES_SHARED(pagesMu_) REQUIRES(headMu_);
  // SyncAppends; `throughPages`: through the page files even with a sync log.
  Result<Synced> syncAppends(bool throughPages) EXCLUDES(headMu_);
  Error validateIndex(int64_t index) const;
  // The bytes of item `index` in its page, valid while `pagesMu_` is held,
  // and its index item's seconds in `when`.
  Result<std::string_view> peekView(int64_t index, Appended* when) REQUIRES_SHARED(pagesMu_);
  Result<PageFile*> headDataPage(int64_t page) REQUIRES(headMu_);
  Result<PageFile*> headIndexPage(int64_t page) REQUIRES(headMu_);

  RWLock pagesMu_ ACQUIRED_BEFORE(headMu_, frontMu_);
  State state_ GUARDED_BY(pagesMu_) = State::kClosed;
  Options options_;  // as given to Open: inputs only
  // Made by Open, kept until the next Open or the end: Close closes them, and
  // every user checks the state under `pagesMu_` first.
  std::unique_ptr<QueuePages> pages_;
  std::unique_ptr<PagePreparer> preparer_;
  std::unique_ptr<Syncer> syncer_;

  // The counters are atomics so that Size and IsEmpty read them without a
  // lock; each has one writer at a time: frontIndex_ and takeIndex_ under
  // frontMu_, headIndex_ under headMu_ (and Open before the queue is ready).
  //
  // What appends write and what takes and settles write lie on cache lines
  // of their own (alignas(64) at the head of each group): a settle per item
  // on the line of the append lock and the head cost every append a
  // transfer of that line between cores.
  alignas(64) sys::Mutex headMu_;
  std::atomic<int64_t> headIndex_{0};
  // Written only under headMu_; atomic because Gc, takes and the preparer
  // read it as an upper bound for page numbers.
  std::atomic<int64_t> headDataPageIndex_{0};
  std::atomic<int64_t> tailIndex_{0};  // written by Gc, read by every append (commit)
  int64_t headDataItemOffset_ GUARDED_BY(headMu_) = 0;
  // The pages that receive appends, kept so that an append needs no table
  // look-up. Gc never deletes them: its bounds never pass the head's pages
  // (see Gc).
  PageFile* headDataPage_ GUARDED_BY(headMu_) = nullptr;
  int64_t headDataPageNo_ GUARDED_BY(headMu_) = -1;
  PageFile* headIndexPage_ GUARDED_BY(headMu_) = nullptr;
  int64_t headIndexPageNo_ GUARDED_BY(headMu_) = -1;

  alignas(64) sys::Mutex frontMu_;
  std::atomic<int64_t> frontIndex_{0};  // the stored front
  std::atomic<int64_t> takeIndex_{0};
  SettleWindow settle_ GUARDED_BY(frontMu_);

  int64_t droppedAtOpen_ = 0;
  int64_t restoredAtOpen_ = 0;

  // Written under headMu_ before the head store that publishes the item.
  StampRing stamps_{kStampRingBits};
  // The head after Open: the items from here on were appended by this
  // process.
  std::atomic<int64_t> openHead_{0};
};

}  // namespace kestrel::pagequeue
