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
// page-N.dat, every integer big-endian (the fields: the layouts below):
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
//   - Open drops a torn tail: it walks down from the head to the newest item
//     whose index item, data and check word are whole, moves the head just
//     past it and clears the index items it dropped (DroppedAtOpen counts
//     them). An item further down that is not whole (its blocks lost while
//     later ones survived) fails its check when taken, and is never handed
//     out. Of a batch whose head store reached the disk before all of its
//     items did, the whole items before the first torn one stay.
//   - SyncAppends makes everything appended so far durable. Syncing the
//     page files: the data bytes and their index items together (two syncs
//     in flight at once), then, once both have finished, the meta page. The
//     head therefore reaches the disk by a sync only after the items it
//     lists. The two syncs before it need no order between them: an index
//     item that reaches the disk without its bytes fails its check word, and
//     is dropped or skipped as above. (The kernel may still write the meta
//     page back early, as it may any page: the same check words cover that.)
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
// task: when appends enter a page, the next one is prepared, so that an
// append rarely waits for a file to be created and synced. With a sync log,
// the same task starts writing back the appends' bytes every eighth of the
// log (no sync, a hint), so that the sync of the page files when the log is
// full has little left to do. A new page file
// and the queue's directories are synced with their directory when they are
// made (PageFile::Open, initDirs), so a machine failure keeps their names.
//
// Data pages are numbered in append order for the life of the queue: after a
// restart, appends continue right after the newest item (in its page), even
// when nothing is waiting. Gc relies on this order when it deletes every data
// page below the one of the last item the stored front passed.
//
// Locks, in the order they are taken: `pagesMu_`, then `headMu_` (appends) or
// `frontMu_` (takes and settles: the take position, the settle window and
// the stored front), then the page factories' locks.
// Every operation that touches pages holds `pagesMu_` shared; Gc and Close
// hold it exclusively, so no page is deleted or closed under a reader, and a
// waiting Gc or Close is not starved by appends (RWLock lets writers in
// first). Appends and takes may run concurrently: a take reads only items
// published by the head counter, and appends never touch published items.
// frontIndex, takeIndex and headIndex are atomics, read without locks by
// Size and IsEmpty.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kit/result/result.h"
#include "kit/sys/mutex.h"
#include "pagequeue/pagefile.h"
#include "pagequeue/pagefiles.h"
#include "pagequeue/rwlock.h"
#include "pagequeue/settlewindow.h"
#include "pagequeue/sidethread.h"
#include "pagequeue/stampring.h"
#include "pagequeue/synclog.h"

namespace kestrel::pagequeue {

// The byte offsets of the fields the durability invariant above writes in
// order: the index item, and the counters of the meta and front pages.
struct IndexItemLayout {
  static constexpr int64_t kDataPage = 0;     // 8 bytes: the number of the item's data page
  static constexpr int64_t kOffset = 8;       // 4 bytes: where the item starts in that page
  static constexpr int64_t kLength = 12;      // 4 bytes: the item's length, never 0
  static constexpr int64_t kAppendTime = 16;  // 8 bytes: Unix seconds
  static constexpr int64_t kCheck = 24;       // 4 bytes: Crc32c of the item's bytes
  static constexpr int64_t kCheckMark = 28;   // 4 bytes: kCheckMarkValue; 0 before check words
  static constexpr int64_t kSize = 32;
  // Marks a check word. Items written before check words existed hold zeros
  // here and are taken unchecked; earlier versions read none of bytes 16-31.
  static constexpr int32_t kCheckMarkValue = 0x43333243;  // "C32C"
};
struct MetaPageLayout {
  static constexpr int64_t kHead = 0;  // 8 bytes: the head counter, the append's commit
  static constexpr int64_t kTail = 8;  // 8 bytes: the tail counter
  static constexpr int64_t kSize = 16;
};
struct FrontPageLayout {
  static constexpr int64_t kFront = 0;  // 8 bytes: the stored front
  static constexpr int64_t kSize = 8;
};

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

class FileQueue {
 public:
  FileQueue();
  // Closes the queue if it is still open.
  ~FileQueue();
  FileQueue(const FileQueue&) = delete;
  FileQueue& operator=(const FileQueue&) = delete;

  // Opens (creating if needed) the queue in dir + "/" + queueName. Without
  // options the defaults apply.
  Error Open(const std::string& dir, const std::string& queueName,
             std::optional<Options> options = std::nullopt);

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
  // the meta page gets it with the next append).
  Error Gc();

  // What SyncAppends made durable: every item below `head`; `wrote` is
  // false when there was nothing new.
  struct Synced {
    int64_t head = 0;
    bool wrote = false;
  };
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
  // Where appends stand: an item index and the end of the data bytes before it.
  struct Position {
    int64_t item = 0;
    int64_t dataPage = 0;
    int64_t dataOffset = 0;
  };
  struct IndexItem {
    int64_t page;
    int64_t offset;
    int64_t length;
    uint32_t check;
    bool checked;  // the index item holds a check word
    int64_t appendTime;  // Unix seconds
  };

  Error initDirs();
  Error initFrontFile();
  Error initMetaFile();
  // Drops the torn tail and places the next append (see the durability
  // invariant).
  Error initHead(const std::vector<SyncLog::Item>& logged) REQUIRES(headMu_);
  // Writes back the logged items the page files lost; returns how many.
  Result<int64_t> restore(const std::vector<SyncLog::Item>& logged) REQUIRES(headMu_);
  // The newest whole item from head - 1 down to `lowest`, or -1.
  int64_t newestWholeItem(int64_t head, int64_t lowest);
  Error dropTail(int64_t from, int64_t to);
  int64_t nextFreshDataPage() const;
  std::vector<int64_t> indexPagesOnDisk() const;
  Error checkReady() const REQUIRES_SHARED(pagesMu_);
  Error checkItem(std::string_view item) const;
  Error writeItem(std::string_view item, int64_t index, const Appended& when) REQUIRES_SHARED(pagesMu_)
      REQUIRES(headMu_);
  Result<int64_t> appendOne(std::string_view item, const Appended& when);
  // The stamp of a taken item (see TakeBatch).
  int64_t stampOf(int64_t index, int64_t appendTime) const;
  void commit(int64_t next) REQUIRES_SHARED(pagesMu_) REQUIRES(headMu_);
  // SyncAppends; `pages`: through the page files even with a sync log.
  Result<Synced> syncAppends(bool pages);
  // One record of the sync log for the items from syncedHead_ up to `head`;
  // false when it does not fit.
  Result<bool> logAppends(int64_t head) REQUIRES(syncMu_) REQUIRES_SHARED(pagesMu_);
  // Syncs the page files over the appends up to `head` (whose bytes end at
  // dataPage, dataOffset), and begins a new lap of the sync log.
  Error syncPages(int64_t head, int64_t dataPage, int64_t dataOffset) REQUIRES(syncMu_);
  Result<const uint8_t*> getIndexItemArray(int64_t index);
  Result<IndexItem> readIndexItem(int64_t index);
  // The fields of item `index`'s index item at `raw`; an error for one that
  // was never written (or was lost).
  static Result<IndexItem> parseIndexItem(int64_t index, const uint8_t* raw);
  Error validateIndex(int64_t index) const;
  // The bytes of item `index` in its page, valid while `pagesMu_` is held,
  // and its index item's seconds in `when`.
  Result<std::string_view> peekView(int64_t index, Appended* when) REQUIRES_SHARED(pagesMu_);
  // The bytes an index item locates, checked against its check word; with
  // `mayCreate` false a missing data page is an error rather than a new page.
  Result<std::string_view> itemView(int64_t index, const IndexItem& item, bool mayCreate);
  void preparePages() EXCLUDES(prepareMu_);
  void requestPages(int64_t dataPage, int64_t indexPage) EXCLUDES(prepareMu_);
  void stopPreparer() EXCLUDES(prepareMu_);
  // Asks the preparer to start writing back the page files' bytes of the
  // appends from `from` to `to` (see kickWriteback).
  void requestWriteback(const Position& from, const Position& to) EXCLUDES(prepareMu_);
  void startWriteback(const Position& from, const Position& to) const;
  // With a sync log: after a record, the appends the page files hold since
  // the last request start to be written back once they fill an eighth of
  // the log, so that the page files' sync when the log is full finds little
  // left to write.
  void kickWriteback(const Position& now) REQUIRES(syncMu_);
  Result<PageFile*> headDataPage(int64_t page) REQUIRES(headMu_);
  Result<PageFile*> headIndexPage(int64_t page) REQUIRES(headMu_);

  // The counters are atomics so that Size and IsEmpty read them without a
  // lock; each has one writer at a time: frontIndex_ and takeIndex_ under
  // frontMu_, headIndex_ under headMu_ (and Open before the queue is ready).
  std::atomic<int64_t> frontIndex_{0};  // the stored front
  std::atomic<int64_t> takeIndex_{0};
  std::atomic<int64_t> headIndex_{0};
  std::atomic<int64_t> tailIndex_{0};
  // Written only under headMu_; atomic because Gc and takes read it as an
  // upper bound for page numbers.
  std::atomic<int64_t> headDataPageIndex_{0};

  RWLock pagesMu_ ACQUIRED_BEFORE(headMu_, frontMu_, syncMu_);
  sys::Mutex headMu_;
  sys::Mutex frontMu_;
  int64_t headDataItemOffset_ GUARDED_BY(headMu_) = 0;
  SettleWindow settle_ GUARDED_BY(frontMu_);

  std::string path_;
  std::unique_ptr<PageFiles> indexFile_;
  std::unique_ptr<PageFiles> dataFile_;
  std::unique_ptr<PageFile> metaFile_;
  std::unique_ptr<PageFile> frontFile_;
  Options options_;                 // as given to Open: inputs only
  int64_t itemMask_ = 0;            // set by Open: index items per index page - 1

  // The pages that receive appends, kept so that an append needs no table
  // look-up. Gc never deletes them: its bounds never pass the head's pages
  // (see Gc).
  PageFile* headDataPage_ GUARDED_BY(headMu_) = nullptr;
  int64_t headDataPageNo_ GUARDED_BY(headMu_) = -1;
  PageFile* headIndexPage_ GUARDED_BY(headMu_) = nullptr;
  int64_t headIndexPageNo_ GUARDED_BY(headMu_) = -1;

  // Pages to prepare next (-1: none), and page-file ranges to start writing
  // back, for the preparer task.
  sys::Mutex prepareMu_;
  sys::CondVar prepareCv_;
  int64_t prepareData_ GUARDED_BY(prepareMu_) = -1;
  int64_t prepareIndex_ GUARDED_BY(prepareMu_) = -1;
  std::optional<std::pair<Position, Position>> writeback_ GUARDED_BY(prepareMu_);
  bool prepareQuit_ GUARDED_BY(prepareMu_) = false;
  std::thread preparer_;

  // What the syncs have covered. syncMu_ is taken inside `pagesMu_` shared,
  // and headMu_ inside it (a sync reads where the appends stand).
  sys::Mutex syncMu_ ACQUIRED_BEFORE(headMu_);
  int64_t syncedHead_ GUARDED_BY(syncMu_) = 0;        // every item below it is durable
  int64_t syncedIndexHead_ GUARDED_BY(syncMu_) = 0;   // below it, durable in the page files
  int64_t syncedDataPage_ GUARDED_BY(syncMu_) = 0;    // with the offset: where the page files' durable bytes end
  int64_t syncedDataOffset_ GUARDED_BY(syncMu_) = 0;
  int64_t pendingFront_ GUARDED_BY(syncMu_) = 0;      // read by the last SyncAppends, for SyncFront
  Position kicked_ GUARDED_BY(syncMu_);               // where the last write-back request ended
  bool resyncAppends_ GUARDED_BY(syncMu_) = false;    // the last SyncAppends failed
  bool resyncFront_ GUARDED_BY(syncMu_) = false;      // the last SyncFront failed
  std::unique_ptr<SideThread> sideSync_ GUARDED_BY(syncMu_);  // made by the first page sync
  std::unique_ptr<SyncLog> syncLog_ GUARDED_BY(syncMu_);      // with Options::SyncLogSize
  // With SyncedFront: the front the front page holds durably, from which Gc
  // counts (without it, Gc counts from frontIndex_).
  std::atomic<int64_t> storedFront_{0};
  int64_t droppedAtOpen_ = 0;
  int64_t restoredAtOpen_ = 0;

  // Written under headMu_ before the head store that publishes the item.
  StampRing stamps_{kStampRingBits};
  // The head after Open: the items from here on were appended by this
  // process.
  std::atomic<int64_t> openHead_{0};

  bool opened_ = false;  // set by Open after its argument checks, even on failure
  bool ready_ GUARDED_BY(pagesMu_) = false;  // Open finished and Close not yet called
};

}  // namespace kestrel::pagequeue
