// File queue: opening, appending, taking, collecting and closing.
#include "pagequeue/filequeue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>
#include <span>
#include <vector>

#include "kit/sys/errnotext.h"
#include "kit/sys/fd.h"
#include "kit/sys/files.h"
#include "kit/sys/path.h"
#include "pagequeue/checksum.h"
#include "pagequeue/ints.h"
#include "pagequeue/logline.h"

namespace kestrel::pagequeue {

namespace {

constexpr int64_t kMaxPageSize = std::numeric_limits<int32_t>::max();
constexpr int64_t kMaxIndexItemsPerPage = 25;  // 2^25 * 32 bytes still fits kMaxPageSize

const char kNotOpen[] = "FileQueue is not open";

// Counters run up to the largest signed 64-bit value and then start at 0.
// validateIndex and the settle window follow that wrap; Size and IsEmpty
// compare the counters plainly and would not. The wrap is out of reach: at a million
// appends a second it comes after about 292,000 years.
int64_t nextIndex(int64_t i) {
  return i == std::numeric_limits<int64_t>::max() ? 0 : i + 1;
}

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

Error FileQueue::Open(const std::string& dir, const std::string& queueName,
                      std::optional<Options> options) {
  if (dir.empty()) return Error("parameter 'dir' can not be blank");
  if (queueName.empty()) return Error("parameter 'queueName' can not be blank");
  if (opened_) return Error("FileQueue already opened");
  opened_ = true;

  options_ = options.value_or(DefaultQueueOptions());
  if (options_.DataPageSize <= 0 || options_.DataPageSize > kMaxPageSize) {
    return Error("invalid DataPageSize " + str(options_.DataPageSize) + ": it must lie between 1 and " +
                 str(kMaxPageSize));
  }
  if (options_.IndexItemsPerPage < 0 || options_.IndexItemsPerPage > kMaxIndexItemsPerPage) {
    return Error("invalid IndexItemsPerPage " + str(options_.IndexItemsPerPage) +
                 ": it must lie between 0 and " + str(kMaxIndexItemsPerPage));
  }
  const int64_t itemsPerPage = int64_t{1} << options_.IndexItemsPerPage;
  itemMask_ = itemsPerPage - 1;

  path_ = sys::JoinPath(dir, queueName);
  if (Error err = initDirs()) return err;
  if (Error err = initFrontFile()) return err;
  if (Error err = initMetaFile()) return err;
  dataFile_ = std::make_unique<PageFiles>(path_ + "/data", options_.DataPageSize);
  indexFile_ = std::make_unique<PageFiles>(path_ + "/index", itemsPerPage * IndexItemLayout::kSize);

  // The items the sync log holds, for initHead to write back. Without a
  // log, one left by an earlier run with one is read all the same: after a
  // machine failure it may hold the only durable copy of items a sync
  // covered. What it holds is written back and synced below, then it goes.
  SyncLog::Opened logged;
  const std::string logPath = path_ + "/sync_log.dat";
  int64_t logSize = options_.SyncLogSize;
  if (logSize == 0) {
    struct stat st;
    if (::stat(logPath.c_str(), &st) == 0) {
      logSize = std::min<int64_t>(st.st_size, SyncLog::kMaxSize) / SyncLog::kBlock * SyncLog::kBlock;
    } else if (errno != ENOENT) {
      return Error("stat " + logPath + ": " + sys::LibcErrnoText(errno));
    }
  }
  if (logSize > 0) {
    Result<SyncLog::Opened> opened = SyncLog::Open(logPath, logSize);
    if (!opened) return opened.error();
    logged = std::move(*opened);
  }
  {
    sys::MutexLock append(headMu_);
    if (Error err = initHead(logged.items)) return err;
  }
  logged.items = {};
  // The front page and the meta page are separate files; without a sync
  // policy, after a machine failure the front may have reached the disk
  // while the head had not (or the head lost a torn tail). The items between
  // them were taken already, and their index items may never have reached
  // the disk: the front moves back to the head, so that new items are
  // neither hidden behind the front nor placed after lost ones.
  if (frontIndex_.load() > headIndex_.load()) {
    LogLine({"Front index", str(frontIndex_.load()), "is ahead of head index",
             str(headIndex_.load()) + "; the front moves back to the head."});
    frontIndex_.store(headIndex_.load());
    StoreCounter(frontFile_->Data() + FrontPageLayout::kFront, frontIndex_.load(), std::memory_order_release);
  }
  // The tail bounds the indexes that may be read (validateIndex); the meta
  // page never holds one ahead of the head unless it was damaged, and such a
  // tail would make every item appended from it on unreadable. It moves back
  // to the last item before the front, where Gc would put it.
  if (tailIndex_.load() > headIndex_.load()) {
    const int64_t tail = frontIndex_.load() > 0 ? frontIndex_.load() - 1 : 0;
    LogLine({"Tail index", str(tailIndex_.load()), "is ahead of head index",
             str(headIndex_.load()) + "; the tail moves back to", str(tail) + "."});
    tailIndex_.store(tail);
    StoreCounter(metaFile_->Data() + MetaPageLayout::kTail, tail, std::memory_order_release);
  }
  // Nothing is out after a start: every item from the stored front on is
  // waiting, those that were out when the process ended included.
  takeIndex_.store(frontIndex_.load());
  openHead_.store(headIndex_.load());
  {
    sys::MutexLock settling(frontMu_);
    settle_.Reset(frontIndex_.load());
  }
  storedFront_.store(frontIndex_.load());
  {
    sys::MutexLock syncing(syncMu_);
    pendingFront_ = frontIndex_.load();
    // What a process that ended without a sync left (a crash) may be in the
    // page cache only: the first sync covers every waiting item.
    syncedHead_ = syncedIndexHead_ = frontIndex_.load();
    syncedDataPage_ = headDataPageIndex_.load();
    {
      sys::MutexLock append(headMu_);
      syncedDataOffset_ = headDataItemOffset_;
    }
    if (syncedHead_ < headIndex_.load()) {
      if (Result<IndexItem> first = readIndexItem(syncedHead_); first && first->page <= syncedDataPage_) {
        syncedDataPage_ = first->page;
        syncedDataOffset_ = 0;
      }
    }
    // With a sync log, that sync goes through the page files, before the
    // log's new lap overwrites the records written back above.
    syncLog_ = std::move(logged.log);
    if (syncLog_) {
      int64_t head, dataPage, dataOffset;
      {
        sys::MutexLock append(headMu_);
        head = headIndex_.load();
        dataPage = headDataPageIndex_.load();
        dataOffset = headDataItemOffset_;
      }
      if (Error err = syncPages(head, dataPage, dataOffset)) return Error::Wrap("sync the waiting items", err);
      if (options_.SyncLogSize == 0) syncLog_.reset();
    }
  }
  if (options_.SyncLogSize == 0 && ::unlink(logPath.c_str()) != 0 && errno != ENOENT) {
    return Error("remove " + logPath + ": " + sys::LibcErrnoText(errno));
  }

  {
    sys::WriterLock<RWLock> pages(pagesMu_);
    ready_ = true;
  }
  preparer_ = std::thread([this] { preparePages(); });
  requestPages(headDataPageIndex_.load(), headIndex_.load() >> options_.IndexItemsPerPage);
  return Error();
}

Error FileQueue::initDirs() {
  // 0777 and not mode 000: a directory without permission bits would be
  // unusable by anyone but root (the umask narrows the bits as usual).
  // Durable: a machine failure keeps the tree made here (see SyncDir).
  for (const char* sub : {"index", "data", "meta_data", "front_index"}) {
    if (Error err = sys::MakeDirs(sys::JoinPath(path_, sub), 0777, /*durable=*/true)) return err;
  }
  return Error();
}

Error FileQueue::initFrontFile() {
  frontFile_ = std::make_unique<PageFile>(path_ + "/front_index/page-0.dat", FrontPageLayout::kSize);
  if (Error err = frontFile_->Open(0666)) return err;
  const int64_t front = LoadCounter(frontFile_->Data() + FrontPageLayout::kFront);
  if (front < 0) {
    return Error("assertion failed: front index can not be negetive number. value is " + str(front));
  }
  frontIndex_.store(front);
  return Error();
}

Error FileQueue::initMetaFile() {
  metaFile_ = std::make_unique<PageFile>(path_ + "/meta_data/page-0.dat", MetaPageLayout::kSize);
  if (Error err = metaFile_->Open(0666)) return err;
  const int64_t head = LoadCounter(metaFile_->Data() + MetaPageLayout::kHead);
  const int64_t tail = LoadCounter(metaFile_->Data() + MetaPageLayout::kTail);
  if (head < 0) {
    return Error("assertion failed: head index can not be negetive number. value is " + str(head));
  }
  if (tail < 0) {
    return Error("assertion failed: tail index can not be negetive number. value is " + str(tail));
  }
  headIndex_.store(head);
  tailIndex_.store(tail);
  return Error();
}

// Appends continue right after the newest item, whether or not items are
// waiting, so that data page numbers follow append order for the life of the
// queue. (Starting again at page 0 when nothing waits would put new items
// below the page of the last item taken, which Gc deletes.)
//
// The newest item is the newest whole one: a machine that failed may have
// written the head back while the items below it never reached the disk, or
// reached it only in part. Those are dropped, down to the last item the
// front passed (kept only to place the next append); with none whole, the
// appends go to a data page of their own, after every page on disk.
//
// Then the items of the sync log from there on are written back, and only
// what lies beyond them is dropped.
Error FileQueue::initHead(const std::vector<SyncLog::Item>& logged) {
  headDataPageIndex_.store(0);
  headDataItemOffset_ = 0;
  const int64_t head = headIndex_.load();
  int64_t newHead = head;
  if (head > 0) {
    const int64_t keep = std::min(frontIndex_.load(), head);  // items below it were taken
    const int64_t newest = newestWholeItem(head, std::max<int64_t>(0, keep - 1));
    newHead = newest >= 0 ? std::max(newest + 1, keep) : keep;
    if (newest >= 0) {
      Result<IndexItem> item = readIndexItem(newest);
      if (!item) return Error::Wrap("read the newest index item", item.error());
      headDataPageIndex_.store(item->page);
      headDataItemOffset_ = item->offset + item->length;
    } else {
      headDataPageIndex_.store(nextFreshDataPage());
    }
  }
  if (!logged.empty()) {
    headIndex_.store(newHead);
    Result<int64_t> restored = restore(logged);
    if (!restored) return Error::Wrap("write back the items of the sync log", restored.error());
    restoredAtOpen_ = *restored;
    if (restoredAtOpen_ > 0) {
      LogLine({"Wrote back", str(restoredAtOpen_), "items from the sync log: the page files had lost them",
               "(a machine failure)."});
    }
    newHead = headIndex_.load();
    if (newHead >= head) {
      // Open's sync of the waiting items makes the new head durable.
      StoreCounter(metaFile_->Data() + MetaPageLayout::kHead, newHead, std::memory_order_release);
      return Error();
    }
  }
  if (newHead == head) return Error();
  if (Error err = dropTail(newHead, head)) return err;
  droppedAtOpen_ = head - newHead;
  LogLine({"Dropped", str(droppedAtOpen_), "items at the tail of the queue, from index", str(newHead),
           "on: they were not whole on disk (a machine failure before they were synced)."});
  return Error();
}

// Only the index pages on disk are read: a damaged meta page may claim a head
// far past them, and reading through the missing pages would create each one.
int64_t FileQueue::newestWholeItem(int64_t head, int64_t lowest) {
  const int64_t perPage = itemMask_ + 1;
  std::vector<int64_t> pages = indexPagesOnDisk();
  for (auto p = pages.rbegin(); p != pages.rend(); ++p) {
    const int64_t first = std::max(lowest, *p * perPage);
    for (int64_t i = std::min(head, (*p + 1) * perPage) - 1; i >= first; --i) {
      Result<IndexItem> item = readIndexItem(i);
      if (item && itemView(i, *item, /*mayCreate=*/false)) return i;
    }
  }
  return -1;
}

// The numbers of the index pages on disk, in ascending order.
std::vector<int64_t> FileQueue::indexPagesOnDisk() const {
  std::vector<int64_t> pages;
  Result<std::vector<std::string>> names = sys::ListDir(path_ + "/index");
  if (!names) return pages;
  for (const std::string& name : *names) {
    if (const int64_t page = indexFile_->GetFileIndex(name); page >= 0) pages.push_back(page);
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

// Clears the index items [from, to) and then moves the head to `from`, each
// synced, so that a later failure cannot bring a dropped item back under a
// head that grew past it again.
Error FileQueue::dropTail(int64_t from, int64_t to) {
  const int64_t perPage = itemMask_ + 1;
  for (const int64_t page : indexPagesOnDisk()) {  // a missing page holds nothing to clear
    if (page < from >> options_.IndexItemsPerPage || page > (to - 1) >> options_.IndexItemsPerPage) continue;
    Result<PageFile*> db = indexFile_->AcquirePage(page);
    if (!db) return Error::Wrap("clear the dropped index items", db.error());
    const int64_t begin = std::max(from, page * perPage) - page * perPage;
    const int64_t end = std::min(to, (page + 1) * perPage) - page * perPage;
    std::memset((*db)->Data() + begin * IndexItemLayout::kSize, 0,
                static_cast<size_t>((end - begin) * IndexItemLayout::kSize));
    if (Error err = (*db)->Sync(begin * IndexItemLayout::kSize, end * IndexItemLayout::kSize)) return err;
  }
  headIndex_.store(from);
  StoreCounter(metaFile_->Data() + MetaPageLayout::kHead, from, std::memory_order_release);
  return metaFile_->Sync(0, MetaPageLayout::kSize);
}

// The log's items are written back where the page files do not hold them
// whole: from the front on below the head, in place (the walk down from the
// head stops at the newest whole item, and a failure may have taken items
// below it); and at the head, which moves past them, from below the front
// too (the front page is synced on its own, and may have reached the disk
// past a head that did not). One after a gap could not be listed: the
// writing back ends there.
Result<int64_t> FileQueue::restore(const std::vector<SyncLog::Item>& logged) {
  const int64_t front = frontIndex_.load();
  int64_t restored = 0;
  for (const SyncLog::Item& item : logged) {
    const int64_t head = headIndex_.load(std::memory_order_relaxed);
    if (item.index < front && item.index < head) continue;  // taken and settled
    if (item.index > head) break;
    const auto* raw = reinterpret_cast<const uint8_t*>(item.indexItem.data());
    Result<IndexItem> fields = parseIndexItem(item.index, raw);
    if (!fields || fields->length != static_cast<int64_t>(item.bytes.size()) ||
        fields->offset + fields->length > options_.DataPageSize) {
      LogLine({"Sync log item", str(item.index), "does not fit a data page of", str(options_.DataPageSize),
               "bytes; it and the items after it are not written back."});
      break;
    }
    if (item.index < head) {
      Result<IndexItem> stored = readIndexItem(item.index);
      if (stored && stored->page == fields->page && stored->offset == fields->offset &&
          stored->length == fields->length && itemView(item.index, *stored, /*mayCreate=*/false)) {
        continue;  // whole
      }
    }
    Result<PageFile*> data = dataFile_->AcquirePage(fields->page);
    if (!data) return data.error();
    std::memcpy((*data)->Data() + fields->offset, item.bytes.data(), item.bytes.size());
    Result<PageFile*> index = indexFile_->AcquirePage(item.index >> options_.IndexItemsPerPage);
    if (!index) return index.error();
    std::memcpy((*index)->Data() + (item.index & itemMask_) * IndexItemLayout::kSize, raw, IndexItemLayout::kSize);
    ++restored;
    if (item.index == head) {
      headIndex_.store(nextIndex(head));
      headDataPageIndex_.store(fields->page);
      headDataItemOffset_ = fields->offset + fields->length;
    }
  }
  return restored;
}

// One past the highest data page on disk (0 with none).
int64_t FileQueue::nextFreshDataPage() const {
  int64_t next = 0;
  Result<std::vector<std::string>> names = sys::ListDir(path_ + "/data");
  if (!names) return next;
  for (const std::string& name : *names) next = std::max(next, dataFile_->GetFileIndex(name) + 1);
  return next;
}

Error FileQueue::checkReady() const {
  return ready_ ? Error() : Error(kNotOpen);
}

Result<PageFile*> FileQueue::headDataPage(int64_t page) {
  if (page != headDataPageNo_) {
    Result<PageFile*> db = dataFile_->AcquirePage(page, true);
    if (!db) return db;
    headDataPage_ = *db;
    headDataPageNo_ = page;
    requestPages(page + 1, -1);
  }
  return headDataPage_;
}

Result<PageFile*> FileQueue::headIndexPage(int64_t page) {
  if (page != headIndexPageNo_) {
    Result<PageFile*> db = indexFile_->AcquirePage(page, true);
    if (!db) return db;
    headIndexPage_ = *db;
    headIndexPageNo_ = page;
    requestPages(-1, page + 1);
  }
  return headIndexPage_;
}

void FileQueue::requestPages(int64_t dataPage, int64_t indexPage) {
  {
    sys::MutexLock guard(prepareMu_);
    prepareData_ = std::max(prepareData_, dataPage);
    prepareIndex_ = std::max(prepareIndex_, indexPage);
  }
  prepareCv_.NotifyOne();
}

// Opens (creating, zero-filling and faulting in) the pages that appends will
// enter next, and starts the write-back that kickWriteback asked for. It
// holds `pagesMu_` shared, like every page user, and skips a page that the
// head has already left: a request can be served late, after Gc deleted that
// page, and must not bring it back as a stray file. A failure is left for the
// append that needs the page, which tries again and reports it.
void FileQueue::preparePages() {
  sys::MutexLock lock(prepareMu_);
  for (;;) {
    while (!prepareQuit_ && prepareData_ < 0 && prepareIndex_ < 0 && !writeback_) prepareCv_.Wait(prepareMu_);
    if (prepareQuit_) return;
    const int64_t data = std::exchange(prepareData_, -1);
    const int64_t index = std::exchange(prepareIndex_, -1);
    const std::optional<std::pair<Position, Position>> writeback = std::exchange(writeback_, std::nullopt);
    lock.Unlock();
    if (writeback) startWriteback(writeback->first, writeback->second);
    {
      sys::ReaderLock<RWLock> pages(pagesMu_);
      // A page that cannot be prepared now is acquired (and its error
      // reported) by the append that needs it.
      if (data >= 0 && data >= headDataPageIndex_.load()) (void)dataFile_->AcquirePage(data, true);
      if (index >= 0 && index >= (headIndex_.load() >> options_.IndexItemsPerPage)) {
        (void)indexFile_->AcquirePage(index, true);
      }
    }
    lock.Lock();
  }
}

void FileQueue::kickWriteback(const Position& now) {
  const int64_t bytes = (now.dataPage - kicked_.dataPage) * options_.DataPageSize + now.dataOffset -
                        kicked_.dataOffset;
  if (bytes < options_.SyncLogSize / 8) return;
  requestWriteback(kicked_, now);
  kicked_ = now;
}

void FileQueue::requestWriteback(const Position& from, const Position& to) {
  {
    sys::MutexLock guard(prepareMu_);
    if (writeback_) {
      writeback_->second = to;  // one range from the oldest request not yet served
    } else {
      writeback_.emplace(from, to);
    }
  }
  prepareCv_.NotifyOne();
}

// A hint: sync_file_range starts the writes and waits for none of them, and
// a file that Gc deleted meanwhile is skipped. It opens the files by name,
// so it touches no page the queue holds.
void FileQueue::startWriteback(const Position& from, const Position& to) const {
  auto start = [](const std::string& path, int64_t begin, int64_t end) {
    if (end <= begin) return;
    sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.valid()) (void)::sync_file_range(fd.get(), begin, end - begin, SYNC_FILE_RANGE_WRITE);
  };
  for (int64_t page = from.dataPage; page <= to.dataPage; ++page) {
    start(dataFile_->GetFilePath(page), page == from.dataPage ? from.dataOffset : 0,
          page == to.dataPage ? to.dataOffset : options_.DataPageSize);
  }
  const int64_t perPage = itemMask_ + 1;
  for (int64_t page = from.item >> options_.IndexItemsPerPage;
       to.item > from.item && page <= (to.item - 1) >> options_.IndexItemsPerPage; ++page) {
    start(indexFile_->GetFilePath(page),
          (std::max(from.item, page * perPage) - page * perPage) * IndexItemLayout::kSize,
          (std::min(to.item, (page + 1) * perPage) - page * perPage) * IndexItemLayout::kSize);
  }
}

void FileQueue::stopPreparer() {
  {
    sys::MutexLock guard(prepareMu_);
    prepareQuit_ = true;
  }
  prepareCv_.NotifyAll();
  if (preparer_.joinable()) preparer_.join();
  sys::MutexLock guard(prepareMu_);
  prepareQuit_ = false;
  prepareData_ = prepareIndex_ = -1;
  writeback_.reset();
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
  sys::ReaderLock<RWLock> pages(pagesMu_);
  sys::MutexLock append(headMu_);
  if (Error err = checkReady()) return err;
  const int64_t head = headIndex_.load(std::memory_order_relaxed);
  if (Error err = writeItem(item, head, when)) return err;
  commit(nextIndex(head));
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
    if (Error err = writeItem(items[i], next, when)) {
      // The items written so far stay: the caller reports the failure, and
      // a client that sends the batch again duplicates them (never a loss).
      if (i > 0) commit(next);
      return Error::Wrap("appended " + str(static_cast<int64_t>(i)) + " of " +
                             str(static_cast<int64_t>(items.size())) + " items",
                         err);
    }
    next = nextIndex(next);
  }
  commit(next);
  return head;
}

// Steps 1 and 2 of the durability order for the item of index `index`: its
// bytes into the head data page, then its index item (and its stamp, which
// the head store publishes with it).
Error FileQueue::writeItem(std::string_view item, int64_t index, const Appended& when) {
  const int64_t length = static_cast<int64_t>(item.size());
  if (headDataItemOffset_ + length > options_.DataPageSize) {
    headDataPageIndex_.store(headDataPageIndex_.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
    headDataItemOffset_ = 0;
  }
  const int64_t page = headDataPageIndex_.load(std::memory_order_relaxed);
  Result<PageFile*> data = headDataPage(page);
  if (!data) return data.error();
  const int64_t offset = headDataItemOffset_;
  std::memcpy((*data)->Data() + offset, item.data(), item.size());
  headDataItemOffset_ = offset + length;

  Result<PageFile*> indexPage = headIndexPage(index >> options_.IndexItemsPerPage);
  if (!indexPage) return indexPage.error();
  uint8_t* slot = (*indexPage)->Data() + (index & itemMask_) * IndexItemLayout::kSize;
  PutInt64(slot + IndexItemLayout::kDataPage, page);
  PutInt32(slot + IndexItemLayout::kOffset, static_cast<int32_t>(offset));
  PutInt32(slot + IndexItemLayout::kLength, static_cast<int32_t>(length));
  PutInt64(slot + IndexItemLayout::kAppendTime, when.unixSeconds);
  PutInt32(slot + IndexItemLayout::kCheck, static_cast<int32_t>(Crc32c(item.data(), item.size())));
  PutInt32(slot + IndexItemLayout::kCheckMark, IndexItemLayout::kCheckMarkValue);
  stamps_.Put(index, when.stamp);
  return Error();
}

// Step 3, the commit: the head counter, one release store in the page and
// one in memory. Until they happen, neither a restarted queue nor a take in
// this process can see the items written since the last commit.
void FileQueue::commit(int64_t next) {
  StoreCounter(metaFile_->Data() + MetaPageLayout::kTail, tailIndex_.load(std::memory_order_relaxed),
               std::memory_order_relaxed);
  StoreCounter(metaFile_->Data() + MetaPageLayout::kHead, next, std::memory_order_release);
  headIndex_.store(next, std::memory_order_seq_cst);  // seq_cst: see IsEmpty
}

int64_t FileQueue::TakeBatch(int64_t max, const BatchReader& read, std::vector<Appended>* appended) {
  if (appended != nullptr) appended->clear();
  sys::ReaderLock<RWLock> pages(pagesMu_);
  if (!ready_ || max <= 0) return 0;
  int64_t first = 0, count = 0;
  {
    sys::MutexLock taking(frontMu_);
    const int64_t take = takeIndex_.load(std::memory_order_relaxed);
    const int64_t head = headIndex_.load(std::memory_order_seq_cst);
    if (take >= head) return 0;
    count = std::min(max, head - take);
    first = settle_.Take(static_cast<uint64_t>(count));
    int64_t next = take;
    for (int64_t i = 0; i < count; ++i) next = nextIndex(next);
    takeIndex_.store(next, std::memory_order_seq_cst);
  }
  // Read outside the front lock: settles from other threads go on, and the
  // taken items are published (below the head), so appends never touch them.
  int64_t index = first;
  for (int64_t i = 0; i < count; ++i, index = nextIndex(index)) {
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
  if (!ready_) return std::nullopt;
  const int64_t front = frontIndex_.load(std::memory_order_acquire);
  if (front >= headIndex_.load(std::memory_order_acquire)) return std::nullopt;
  if (validateIndex(front)) return std::nullopt;
  Result<IndexItem> item = readIndexItem(front);
  if (!item) return std::nullopt;
  return item->appendTime;
}

void FileQueue::Settle(int64_t index) {
  // `pagesMu_` keeps Close from unmapping the front page under the store.
  sys::ReaderLock<RWLock> pages(pagesMu_);
  if (!ready_) return;
  sys::MutexLock settling(frontMu_);
  if (!settle_.Settle(index)) return;
  const int64_t front = settle_.Front();
  // The front page is written with one aligned store (see StoreCounter): a
  // process killed now leaves the old front or the new one. With
  // SyncedFront, SyncFront writes it.
  if (!options_.SyncedFront) {
    StoreCounter(frontFile_->Data() + FrontPageLayout::kFront, front, std::memory_order_release);
  }
  frontIndex_.store(front, std::memory_order_release);
}

Error FileQueue::validateIndex(int64_t index) const {
  const int64_t head = headIndex_.load(std::memory_order_acquire);
  const int64_t tail = tailIndex_.load(std::memory_order_acquire);
  // The head itself is not an item yet: its index item may hold anything.
  const bool valid = head >= tail ? (index >= tail && index < head)
                                  : !(index >= head && index < tail);  // wrapped counters
  if (!valid) return Error("index is valid which should between tail and head index");
  return Error();
}

Result<const uint8_t*> FileQueue::getIndexItemArray(int64_t index) {
  Result<PageFile*> page = indexFile_->AcquirePage(index >> options_.IndexItemsPerPage);
  if (!page) return page.error();
  // In range: every index page maps at least itemsPerPage items.
  return (*page)->Data() + (index & itemMask_) * IndexItemLayout::kSize;
}

Result<FileQueue::IndexItem> FileQueue::readIndexItem(int64_t index) {
  Result<const uint8_t*> raw = getIndexItemArray(index);
  if (!raw) return raw.error();
  return parseIndexItem(index, *raw);
}

Result<FileQueue::IndexItem> FileQueue::parseIndexItem(int64_t index, const uint8_t* raw) {
  IndexItem item{GetInt64(raw + IndexItemLayout::kDataPage), GetInt32(raw + IndexItemLayout::kOffset),
                 GetInt32(raw + IndexItemLayout::kLength),
                 static_cast<uint32_t>(GetInt32(raw + IndexItemLayout::kCheck)),
                 GetInt32(raw + IndexItemLayout::kCheckMark) == IndexItemLayout::kCheckMarkValue,
                 GetInt64(raw + IndexItemLayout::kAppendTime)};
  // An append never writes an empty item, so a zero length marks an index
  // item that was never written (or was lost).
  if (item.page < 0 || item.offset < 0 || item.length <= 0) {
    return Error("damaged index item " + str(index) + ": data page " + str(item.page) +
                 ", offset " + str(item.offset) + ", length " + str(item.length));
  }
  return item;
}

Result<std::string_view> FileQueue::peekView(int64_t index, Appended* when) {
  if (Error err = validateIndex(index)) return err;
  Result<IndexItem> item = readIndexItem(index);
  if (!item) return item.error();
  when->unixSeconds = item->appendTime;
  return itemView(index, *item, /*mayCreate=*/true);
}

Result<std::string_view> FileQueue::itemView(int64_t index, const IndexItem& item, bool mayCreate) {
  // Published items never lie beyond the head's data page; checking first
  // keeps a damaged page number from creating a page file far ahead.
  const int64_t headPage = headDataPageIndex_.load(std::memory_order_acquire);
  if (mayCreate && item.page > headPage) {
    return Error("damaged index item " + str(index) + ": data page " + str(item.page) +
                 " lies beyond the head's data page " + str(headPage));
  }
  if (!mayCreate) {
    struct stat st;
    if (::stat(dataFile_->GetFilePath(item.page).c_str(), &st) != 0) {
      return Error("damaged index item " + str(index) + ": data page " + dataFile_->GetFilePath(item.page) +
                   ": " + sys::LibcErrnoText(errno));
    }
  }
  Result<PageFile*> page = dataFile_->AcquirePage(item.page);
  if (!page) return page.error();
  if (item.offset + item.length > (*page)->MappedSize()) {
    return Error("damaged index item " + str(index) + ": bytes " + str(item.offset) + " to " +
                 str(item.offset + item.length) + " lie beyond the " +
                 str((*page)->MappedSize()) + " bytes of data page " + str(item.page));
  }
  const uint8_t* bytes = (*page)->Data() + item.offset;
  if (item.checked && Crc32c(bytes, static_cast<size_t>(item.length)) != item.check) {
    return Error("damaged item " + str(index) + ": its " + str(item.length) + " bytes in data page " +
                 str(item.page) + " do not match their check word");
  }
  return std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(item.length));
}

Error FileQueue::Gc() {
  sys::WriterLock<RWLock> pages(pagesMu_);
  if (Error err = checkReady()) return err;
  // Items from the stored front on may still be out, and with SyncedFront
  // a failure brings back the front that was last synced: only pages wholly
  // before that go.
  const int64_t front = options_.SyncedFront ? storedFront_.load() : frontIndex_.load();
  if (front == 0) return Error();
  const int64_t last = front - 1;  // the last item settled in order
  if (Error err = validateIndex(last)) return err;
  Result<IndexItem> item = readIndexItem(last);
  if (!item) return item.error();

  // Pages below these bounds hold only items before `last`. The bounds never
  // pass the pages that receive appends: data pages follow append order, and
  // the clamp keeps a damaged index item from reaching further.
  const int64_t indexBound = last >> options_.IndexItemsPerPage;
  const int64_t dataBound = std::min(item->page, headDataPageIndex_.load());
  // A page file left behind is harmless (it lies before the tail) and the
  // next collection tries again: deletion errors are ignored.
  if (indexBound > 0) (void)indexFile_->RemoveBeforeIndex(indexBound);
  if (dataBound > 0) (void)dataFile_->RemoveBeforeIndex(dataBound);
  // The new tail is set in memory only: the meta page receives it with the
  // next append (Enqueue writes the tail beside the head). A restart before
  // that finds the older, lower tail, which only widens the indexes
  // validateIndex accepts below the stored front, where nothing reads.
  tailIndex_.store(last, std::memory_order_release);
  return Error();
}

int64_t FileQueue::Size() const {
  return std::max<int64_t>(0, headIndex_.load(std::memory_order_acquire) -
                                  frontIndex_.load(std::memory_order_acquire));
}

// seq_cst, as the head's store in Enqueue: a delivery task about to sleep
// reads the head here after it has said so, in the order a sleeper's
// wake-up protocol needs.
bool FileQueue::IsEmpty() const {
  return takeIndex_.load(std::memory_order_seq_cst) >= headIndex_.load(std::memory_order_seq_cst);
}

Result<FileQueue::Synced> FileQueue::SyncAppends() { return syncAppends(/*pages=*/false); }

Result<FileQueue::Synced> FileQueue::syncAppends(bool pages) {
  sys::ReaderLock<RWLock> lock(pagesMu_);
  if (Error err = checkReady()) return err;
  sys::MutexLock syncing(syncMu_);
  // The front first: a settle it counts came after the append of the item's
  // copy (when there is one), so the head read next covers that copy.
  const int64_t front = frontIndex_.load(std::memory_order_acquire);
  int64_t head, dataPage, dataOffset;
  {
    sys::MutexLock append(headMu_);
    head = headIndex_.load(std::memory_order_relaxed);
    dataPage = headDataPageIndex_.load(std::memory_order_relaxed);
    dataOffset = headDataItemOffset_;
  }
  // A failed page sync is done again through the page files (see syncPages).
  const bool throughPages = pages || !syncLog_ || resyncAppends_;
  if (head == (throughPages ? syncedIndexHead_ : syncedHead_) && !resyncAppends_) {
    pendingFront_ = front;
    return Synced{head, false};
  }
  if (!throughPages) {
    Result<bool> logged = logAppends(head);
    if (!logged) return logged.error();
    if (*logged) {
      syncedHead_ = head;
      pendingFront_ = front;
      kickWriteback(Position{head, dataPage, dataOffset});
      return Synced{head, true};
    }
  }
  if (Error err = syncPages(head, dataPage, dataOffset)) return err;
  pendingFront_ = front;
  return Synced{head, true};
}

Result<bool> FileQueue::logAppends(int64_t head) {
  syncLog_->Begin(syncedHead_);
  PageFile* data = nullptr;  // the page of the item before, which most items share
  int64_t dataPage = -1;
  for (int64_t i = syncedHead_; i != head; i = nextIndex(i)) {
    Result<const uint8_t*> raw = getIndexItemArray(i);
    if (!raw) return raw.error();
    Result<IndexItem> item = parseIndexItem(i, *raw);
    if (!item) return item.error();
    if (item->page != dataPage) {
      Result<PageFile*> page = dataFile_->AcquirePage(item->page);
      if (!page) return page.error();
      data = *page;
      dataPage = item->page;
    }
    if (item->offset + item->length > data->MappedSize()) {
      return Error("damaged index item " + str(i) + ": it ends past its data page");
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data->Data() + item->offset),
                                 static_cast<size_t>(item->length));
    if (!syncLog_->Add(*raw, bytes)) return false;
  }
  if (Error err = syncLog_->Write()) return err;
  return true;
}

Error FileQueue::syncPages(int64_t head, int64_t dataPage, int64_t dataOffset) {
  const bool redirty = resyncAppends_;
  resyncAppends_ = true;  // until this sync has succeeded
  // The index items go to the side thread, and this one syncs their data
  // bytes meanwhile: an index item that reaches the disk before its bytes
  // fails its check word, so only the head must wait for both (see the
  // durability invariant).
  struct Range {
    PageFile* page;
    int64_t from, to;
  };
  std::vector<Range> indexRanges;
  const int64_t perPage = itemMask_ + 1;
  for (int64_t page = syncedIndexHead_ >> options_.IndexItemsPerPage;
       head > syncedIndexHead_ && page <= (head - 1) >> options_.IndexItemsPerPage; ++page) {
    const int64_t from = std::max(syncedIndexHead_, page * perPage) - page * perPage;
    const int64_t to = std::min(head, (page + 1) * perPage) - page * perPage;
    Result<PageFile*> db = indexFile_->AcquirePage(page);
    if (!db) return db.error();
    indexRanges.push_back({*db, from * IndexItemLayout::kSize, to * IndexItemLayout::kSize});
  }
  if (!indexRanges.empty()) {
    if (!sideSync_) sideSync_ = std::make_unique<SideThread>();
    sideSync_->Start([&indexRanges, redirty]() -> Error {
      for (const Range& r : indexRanges) {
        if (Error err = r.page->Sync(r.from, r.to, redirty)) return err;
      }
      return Error();
    });
  }
  // The data bytes, page by page. The range on a page ends where the next
  // item went (a page the appends left holds nothing after its last item).
  Error dataErr;
  for (int64_t page = syncedDataPage_; page <= dataPage && !dataErr; ++page) {
    const int64_t from = page == syncedDataPage_ ? syncedDataOffset_ : 0;
    const int64_t to = page == dataPage ? dataOffset : options_.DataPageSize;
    if (to <= from) continue;
    Result<PageFile*> db = dataFile_->AcquirePage(page);
    dataErr = db ? (*db)->Sync(from, to, redirty) : db.error();
  }
  // The side thread's task uses indexRanges: wait for it whatever happened.
  Error indexErr = indexRanges.empty() ? Error() : sideSync_->Wait();
  if (dataErr) return dataErr;
  if (indexErr) return indexErr;
  // Then the head.
  if (Error err = metaFile_->Sync(0, MetaPageLayout::kSize, redirty)) return err;
  resyncAppends_ = false;
  syncedHead_ = syncedIndexHead_ = head;
  syncedDataPage_ = dataPage;
  syncedDataOffset_ = dataOffset;
  kicked_ = Position{head, dataPage, dataOffset};
  // Every item the log's records hold is in the page files now.
  if (syncLog_) syncLog_->NewLap();
  return Error();
}

Result<bool> FileQueue::SyncFront() {
  sys::ReaderLock<RWLock> pages(pagesMu_);
  if (Error err = checkReady()) return err;
  sys::MutexLock syncing(syncMu_);
  if (pendingFront_ == storedFront_.load(std::memory_order_relaxed) && !resyncFront_) return false;
  StoreCounter(frontFile_->Data() + FrontPageLayout::kFront, pendingFront_, std::memory_order_release);
  const bool redirty = resyncFront_;
  if (Error err = frontFile_->Sync(0, FrontPageLayout::kSize, redirty)) {
    resyncFront_ = true;
    return err;
  }
  resyncFront_ = false;
  storedFront_.store(pendingFront_, std::memory_order_release);
  return true;
}

void FileQueue::Close() {
  // The last word of a synced queue: what the settles reached is stored
  // (a failure here leaves the front that was synced last, and duplicates).
  if (options_.SyncedFront) {
    if (syncAppends(/*pages=*/true)) (void)SyncFront();
  }
  stopPreparer();
  sys::WriterLock<RWLock> pages(pagesMu_);
  // Every page is closed whatever the others did; the queue is closed.
  if (frontFile_) (void)frontFile_->Close();
  if (metaFile_) (void)metaFile_->Close();
  if (indexFile_) indexFile_->Close();
  if (dataFile_) dataFile_->Close();
  {
    sys::MutexLock append(headMu_);
    headDataPage_ = headIndexPage_ = nullptr;
    headDataPageNo_ = headIndexPageNo_ = -1;
  }
  {
    sys::MutexLock syncing(syncMu_);
    sideSync_.reset();
    syncLog_.reset();
  }
  ready_ = false;
  opened_ = false;
}

}  // namespace kestrel::pagequeue
