// File queue: opening, appending, taking, settling, collecting and closing,
// over the units it composes (see filequeue.h).
#include "pagequeue/filequeue.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "kit/sys/errnotext.h"
#include "kit/sys/path.h"
#include "pagequeue/checksum.h"
#include "pagequeue/indexrange.h"
#include "pagequeue/ints.h"
#include "pagequeue/recovery.h"

namespace kestrel::pagequeue {

namespace {

constexpr int64_t kMaxPageSize = std::numeric_limits<int32_t>::max();
constexpr int64_t kMaxIndexItemsPerPage = 25;  // 2^25 * 32 bytes still fits kMaxPageSize

const char kNotOpen[] = "FileQueue is not open";

std::string str(int64_t v) { return std::to_string(v); }

Appended appendedNow() {
  return {static_cast<int64_t>(::time(nullptr)),
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count()};
}

}  // namespace

Options DefaultQueueOptions() { return Options{}; }

FileQueue::FileQueue() = default;

FileQueue::~FileQueue() { Close(); }

Error FileQueue::Open(const std::string& dir, const std::string& queueName, std::optional<Options> options) {
  if (dir.empty()) return Error("parameter 'dir' can not be blank");
  if (queueName.empty()) return Error("parameter 'queueName' can not be blank");
  {
    sys::WriterLock<RWLock> pages(pagesMu_);
    if (state_ != State::kClosed) return Error("FileQueue already opened");
    state_ = State::kOpening;
  }

  options_ = options.value_or(DefaultQueueOptions());
  if (options_.DataPageSize <= 0 || options_.DataPageSize > kMaxPageSize) {
    return Error("invalid DataPageSize " + str(options_.DataPageSize) + ": it must lie between 1 and " +
                 str(kMaxPageSize));
  }
  if (options_.IndexItemsPerPage < 0 || options_.IndexItemsPerPage > kMaxIndexItemsPerPage) {
    return Error("invalid IndexItemsPerPage " + str(options_.IndexItemsPerPage) + ": it must lie between 0 and " +
                 str(kMaxIndexItemsPerPage));
  }

  // The preparer and the syncer hold the pages they were made with: they go
  // before those pages do (a reopen replaces all three).
  syncer_.reset();
  preparer_.reset();
  pages_ =
      std::make_unique<QueuePages>(sys::JoinPath(dir, queueName), options_.DataPageSize, options_.IndexItemsPerPage);
  preparer_ = std::make_unique<PagePreparer>(*pages_, pagesMu_, headIndex_, headDataPageIndex_);
  syncer_ = std::make_unique<Syncer>(*pages_, *preparer_, options_.SyncLogSize);
  Result<Recovered> found = Recover(*pages_, options_.SyncLogSize);
  if (!found) return found.error();
  droppedAtOpen_ = found->dropped;
  restoredAtOpen_ = found->restored;
  frontIndex_.store(found->front);
  tailIndex_.store(found->tail);
  headIndex_.store(found->head.item);
  headDataPageIndex_.store(found->head.dataPage);
  {
    sys::MutexLock append(headMu_);
    headDataItemOffset_ = found->head.dataOffset;
  }
  // Nothing is out after a start: every item from the stored front on is
  // waiting, those that were out when the process ended included.
  takeIndex_.store(found->front);
  openHead_.store(found->head.item);
  {
    sys::MutexLock settling(frontMu_);
    settle_.Reset(found->front);
  }
  const bool keepLog = options_.SyncLogSize > 0;
  if (Error err = syncer_->Start(found->front, found->head, std::move(found->log), keepLog)) return err;
  const std::string logPath = SyncLogPath(*pages_);
  if (!keepLog && ::unlink(logPath.c_str()) != 0 && errno != ENOENT) {
    return Error("remove " + logPath + ": " + sys::LibcErrnoText(errno));
  }

  {
    sys::WriterLock<RWLock> pages(pagesMu_);
    state_ = State::kReady;
  }
  preparer_->Start();
  preparer_->RequestPages(headDataPageIndex_.load(), pages_->IndexPageOf(headIndex_.load()));
  return Error();
}

Error FileQueue::checkReady() const { return state_ == State::kReady ? Error() : Error(kNotOpen); }

// A page the preparer has not made yet is made here, without its prefault:
// the appends then take their page faults a memory page at a time rather
// than wait, under the append lock, for the whole page's.
Result<PageFile*> FileQueue::headDataPage(int64_t page) {
  if (page != headDataPageNo_) {
    Result<PageFile*> file = pages_->Data().AcquirePage(page);
    if (!file) return file;
    headDataPage_ = *file;
    headDataPageNo_ = page;
    preparer_->RequestPages(page + 1, -1);
  }
  return headDataPage_;
}

Result<PageFile*> FileQueue::headIndexPage(int64_t page) {
  if (page != headIndexPageNo_) {
    Result<PageFile*> file = pages_->Index().AcquirePage(page);
    if (!file) return file;
    headIndexPage_ = *file;
    headIndexPageNo_ = page;
    preparer_->RequestPages(-1, page + 1);
  }
  return headIndexPage_;
}

Error FileQueue::checkItem(std::string_view item) const {
  if (item.empty()) return Error("enqueue data can not be null");
  const int64_t length = static_cast<int64_t>(item.size());
  if (length > options_.DataPageSize) {
    return Error("enqueue data too large: " + str(length) + " bytes do not fit a data page of " +
                 str(options_.DataPageSize) + " bytes");
  }
  return Error();
}

Result<int64_t> FileQueue::Enqueue(std::string_view item) { return appendOne(item, appendedNow()); }

Result<int64_t> FileQueue::EnqueueAgain(std::string_view item, Appended first) { return appendOne(item, first); }

Result<int64_t> FileQueue::appendOne(std::string_view item, const Appended& when) {
  if (Error err = checkItem(item)) return err;
  // Outside the append lock, which appends from every I/O thread share.
  const uint32_t check = Crc32c(item.data(), item.size());
  sys::ReaderLock<RWLock> pages(pagesMu_);
  sys::MutexLock append(headMu_);
  if (Error err = checkReady()) return err;
  const int64_t head = headIndex_.load(std::memory_order_relaxed);
  if (Error err = writeItem(item, check, head, when)) return err;
  commit(NextIndex(head));
  return head;
}

Result<int64_t> FileQueue::EnqueueBatch(std::span<const std::string_view> items) {
  for (std::string_view item : items) {
    if (Error err = checkItem(item)) return err;
  }
  sys::ReaderLock<RWLock> pages(pagesMu_);
  sys::MutexLock append(headMu_);
  if (Error err = checkReady()) return err;
  const int64_t head = headIndex_.load(std::memory_order_relaxed);
  if (items.empty()) return head;
  const Appended when = appendedNow();
  int64_t next = head;
  for (size_t i = 0; i < items.size(); ++i) {
    if (Error err = writeItem(items[i], Crc32c(items[i].data(), items[i].size()), next, when)) {
      // The items written so far stay: the caller reports the failure, and
      // a client that sends the batch again duplicates them (never a loss).
      if (i > 0) commit(next);
      return Error::Wrap(
          "appended " + str(static_cast<int64_t>(i)) + " of " + str(static_cast<int64_t>(items.size())) + " items",
          err);
    }
    next = NextIndex(next);
  }
  commit(next);
  return head;
}

// Steps 1 and 2 of the durability order for the item of index `index`: its
// bytes into the head data page, then its index item with the bytes' check
// word `check` (and its stamp, which the head store publishes with it).
Error FileQueue::writeItem(std::string_view item, uint32_t check, int64_t index, const Appended& when) {
  const int64_t length = static_cast<int64_t>(item.size());
  if (headDataItemOffset_ + length > options_.DataPageSize) {
    headDataPageIndex_.store(headDataPageIndex_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    headDataItemOffset_ = 0;
  }
  const int64_t page = headDataPageIndex_.load(std::memory_order_relaxed);
  Result<PageFile*> data = headDataPage(page);
  if (!data) return data.error();
  const int64_t offset = headDataItemOffset_;
  std::memcpy((*data)->Data() + offset, item.data(), item.size());
  headDataItemOffset_ = offset + length;

  Result<PageFile*> indexPage = headIndexPage(pages_->IndexPageOf(index));
  if (!indexPage) return indexPage.error();
  EncodeIndexItem({page, offset, length, check, /*checked=*/true, when.unixSeconds},
                  (*indexPage)->Data() + pages_->IndexSlotOffset(index));
  stamps_.Put(index, when.stamp);
  return Error();
}

// Step 3, the commit: the head counter, one release store in the page and
// one in memory. Until they happen, neither a restarted queue nor a take in
// this process can see the items written since the last commit.
void FileQueue::commit(int64_t next) {
  StoreCounter(pages_->Meta().Data() + MetaPageLayout::kTail, tailIndex_.load(std::memory_order_relaxed),
               std::memory_order_relaxed);
  StoreCounter(pages_->Meta().Data() + MetaPageLayout::kHead, next, std::memory_order_release);
  headIndex_.store(next, std::memory_order_seq_cst);  // seq_cst: see IsEmpty
}

int64_t FileQueue::TakeBatch(int64_t max, const BatchReader& read, std::vector<Appended>* appended) {
  if (appended != nullptr) appended->clear();
  sys::ReaderLock<RWLock> pages(pagesMu_);
  if (state_ != State::kReady || max <= 0) return 0;
  int64_t first = 0, count = 0;
  {
    sys::MutexLock taking(frontMu_);
    const int64_t take = takeIndex_.load(std::memory_order_relaxed);
    const int64_t head = headIndex_.load(std::memory_order_seq_cst);
    if (take >= head) return 0;
    count = std::min(max, head - take);
    first = settle_.Take(static_cast<uint64_t>(count));
    int64_t next = take;
    for (int64_t i = 0; i < count; ++i) next = NextIndex(next);
    takeIndex_.store(next, std::memory_order_seq_cst);
  }
  // Read outside the front lock: settles from other threads go on, and the
  // taken items are published (below the head), so appends never touch them.
  int64_t index = first;
  for (int64_t i = 0; i < count; ++i, index = NextIndex(index)) {
    Appended when;
    Result<std::string_view> bytes = peekView(index, &when);
    if (appended != nullptr) {
      if (bytes) when.stamp = stampOf(index, when.unixSeconds);
      appended->push_back(bytes ? when : Appended{});
    }
    if (bytes) {
      read(index, *bytes, Error());
    } else {
      read(index, std::string_view(), bytes.error());
    }
  }
  return count;
}

int64_t FileQueue::stampOf(int64_t index, int64_t appendTime) const {
  if (std::optional<int64_t> stamp = stamps_.Get(index)) return *stamp;
  if (index < openHead_.load(std::memory_order_relaxed)) return 0;
  // Appended by this process, more appends ago than the ring keeps: the
  // index item's second, placed on the steady clock.
  using std::chrono::system_clock;
  const auto steady = std::chrono::steady_clock::now().time_since_epoch();
  const system_clock::duration ago =
      std::max(system_clock::now() - system_clock::from_time_t(appendTime), system_clock::duration::zero());
  const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(steady - ago);
  return std::max<int64_t>(stamp.count(), 1);
}

std::optional<int64_t> FileQueue::FrontAppendTime() {
  sys::ReaderLock<RWLock> pages(pagesMu_);
  if (state_ != State::kReady) return std::nullopt;
  const int64_t front = frontIndex_.load(std::memory_order_acquire);
  if (front >= headIndex_.load(std::memory_order_acquire)) return std::nullopt;
  if (validateIndex(front)) return std::nullopt;
  Result<IndexItem> item = pages_->ReadIndexItem(front);
  if (!item) return std::nullopt;
  return item->appendTime;
}

void FileQueue::Settle(int64_t index) {
  // `pagesMu_` keeps Close from unmapping the front page under the store.
  sys::ReaderLock<RWLock> pages(pagesMu_);
  if (state_ != State::kReady) return;
  sys::MutexLock settling(frontMu_);
  if (!settle_.Settle(index)) return;
  const int64_t front = settle_.Front();
  // The front page is written with one aligned store (see StoreCounter): a
  // process killed now leaves the old front or the new one. With
  // SyncedFront, SyncFront writes it.
  if (!options_.SyncedFront) {
    StoreCounter(pages_->Front().Data() + FrontPageLayout::kFront, front, std::memory_order_release);
  }
  frontIndex_.store(front, std::memory_order_release);
}

Error FileQueue::validateIndex(int64_t index) const {
  const int64_t head = headIndex_.load(std::memory_order_acquire);
  const int64_t tail = tailIndex_.load(std::memory_order_acquire);
  // The head itself is not an item yet: its index item may hold anything.
  const bool valid =
      head >= tail ? (index >= tail && index < head) : !(index >= head && index < tail);  // wrapped counters
  if (!valid) return Error("index is valid which should between tail and head index");
  return Error();
}

Result<std::string_view> FileQueue::peekView(int64_t index, Appended* when) {
  if (Error err = validateIndex(index)) return err;
  Result<IndexItem> item = pages_->ReadIndexItem(index);
  if (!item) return item.error();
  when->unixSeconds = item->appendTime;
  return pages_->ItemBytes(index, *item, headDataPageIndex_.load(std::memory_order_acquire));
}

Error FileQueue::Gc() {
  PageFiles::Removal index, data;
  {
    sys::WriterLock<RWLock> pages(pagesMu_);
    if (Error err = checkReady()) return err;
    // Items from the stored front on may still be out, and with SyncedFront
    // a failure brings back the front that was last synced: only pages wholly
    // before that go.
    const int64_t front = options_.SyncedFront ? syncer_->StoredFront() : frontIndex_.load();
    if (front == 0) return Error();
    const int64_t last = front - 1;  // the last item settled in order
    if (Error err = validateIndex(last)) return err;
    Result<IndexItem> item = pages_->ReadIndexItem(last);
    if (!item) return item.error();

    // Pages below these bounds hold only items before `last`. The bounds never
    // pass the pages that receive appends: data pages follow append order, and
    // the clamp keeps a damaged index item from reaching further. Nothing
    // acquires a page below them again (takes and settles lie past `last`),
    // so their removal finishes below, without the lock: appends and takes
    // go on while the kernel unmaps the pages and frees their files.
    const int64_t indexBound = pages_->IndexPageOf(last);
    const int64_t dataBound = std::min(item->page, headDataPageIndex_.load());
    if (indexBound > 0) index = pages_->Index().TakeBefore(indexBound);
    if (dataBound > 0) data = pages_->Data().TakeBefore(dataBound);
    // The new tail is set in memory only: the meta page receives it with the
    // next append (Enqueue writes the tail beside the head). A restart before
    // that finds the older, lower tail, which only widens the indexes
    // validateIndex accepts below the stored front, where nothing reads.
    tailIndex_.store(last, std::memory_order_release);
  }
  // A page file left behind is harmless (it lies before the tail) and the
  // next collection tries again: deletion errors are ignored.
  (void)index.Finish();
  (void)data.Finish();
  return Error();
}

int64_t FileQueue::Size() const {
  return std::max<int64_t>(0, headIndex_.load(std::memory_order_acquire) - frontIndex_.load(std::memory_order_acquire));
}

// seq_cst, as the head's store in Enqueue: a delivery task about to sleep
// reads the head here after it has said so, in the order a sleeper's
// wake-up protocol needs.
bool FileQueue::IsEmpty() const {
  return takeIndex_.load(std::memory_order_seq_cst) >= headIndex_.load(std::memory_order_seq_cst);
}

Result<FileQueue::Synced> FileQueue::SyncAppends() { return syncAppends(/*throughPages=*/false); }

Result<FileQueue::Synced> FileQueue::syncAppends(bool throughPages) {
  sys::ReaderLock<RWLock> lock(pagesMu_);
  if (Error err = checkReady()) return err;
  return syncer_->SyncAppends(throughPages, [this]() EXCLUDES(headMu_) {
    // The front first (see Syncer::AppendsReader).
    const int64_t front = frontIndex_.load(std::memory_order_acquire);
    sys::MutexLock append(headMu_);
    return std::pair{front, AppendPosition{headIndex_.load(std::memory_order_relaxed),
                                           headDataPageIndex_.load(std::memory_order_relaxed), headDataItemOffset_}};
  });
}

Result<bool> FileQueue::SyncFront() {
  sys::ReaderLock<RWLock> pages(pagesMu_);
  if (Error err = checkReady()) return err;
  return syncer_->SyncFront();
}

void FileQueue::Close() {
  // The last word of a synced queue: what the settles reached is stored
  // (a failure here leaves the front that was synced last, and duplicates).
  if (options_.SyncedFront) {
    if (syncAppends(/*throughPages=*/true)) (void)SyncFront();
  }
  if (preparer_) preparer_->Stop();
  sys::WriterLock<RWLock> pages(pagesMu_);
  // Every page is closed whatever the others did; the queue is closed.
  if (pages_) pages_->Close();
  {
    sys::MutexLock append(headMu_);
    headDataPage_ = headIndexPage_ = nullptr;
    headDataPageNo_ = headIndexPageNo_ = -1;
  }
  if (syncer_) syncer_->Close();
  state_ = State::kClosed;
}

}  // namespace kestrel::pagequeue
