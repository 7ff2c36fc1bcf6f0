// Recovery of a queue directory at Open.
#include "pagequeue/recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "kit/sys/errnotext.h"
#include "pagequeue/indexrange.h"
#include "pagequeue/ints.h"
#include "pagequeue/logline.h"

namespace kestrel::pagequeue {

namespace {

std::string str(int64_t v) { return std::to_string(v); }

class Recovery {
 public:
  Recovery(QueuePages& pages, Recovered& found) : pages_(pages), found_(found) {}

  Error ReadCounters();
  Error OpenLog(int64_t syncLogSize, std::vector<SyncLog::Item>* logged);
  Error PlaceHead(const std::vector<SyncLog::Item>& logged);
  void MendCounters();

 private:
  int64_t newestWholeItem(int64_t head, int64_t lowest);
  Error dropTail(int64_t from, int64_t to);
  Result<int64_t> restore(const std::vector<SyncLog::Item>& logged);

  QueuePages& pages_;
  Recovered& found_;
};

Error Recovery::ReadCounters() {
  if (Error err = pages_.OpenFront()) return err;
  const int64_t front = LoadCounter(pages_.Front().Data() + FrontPageLayout::kFront);
  if (front < 0) {
    return Error("assertion failed: front index can not be negetive number. value is " + str(front));
  }
  found_.front = front;
  if (Error err = pages_.OpenMeta()) return err;
  const int64_t head = LoadCounter(pages_.Meta().Data() + MetaPageLayout::kHead);
  const int64_t tail = LoadCounter(pages_.Meta().Data() + MetaPageLayout::kTail);
  if (head < 0) {
    return Error("assertion failed: head index can not be negetive number. value is " + str(head));
  }
  if (tail < 0) {
    return Error("assertion failed: tail index can not be negetive number. value is " + str(tail));
  }
  found_.head.item = head;
  found_.tail = tail;
  return Error();
}

// Without a log, one left by an earlier run with one is read all the same:
// after a machine failure it may hold the only durable copy of items a sync
// covered. What it holds is written back and synced, then it goes (Open).
Error Recovery::OpenLog(int64_t syncLogSize, std::vector<SyncLog::Item>* logged) {
  const std::string logPath = SyncLogPath(pages_);
  int64_t logSize = syncLogSize;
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
    *logged = std::move(opened->items);
    found_.log = std::move(opened->log);
  }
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
Error Recovery::PlaceHead(const std::vector<SyncLog::Item>& logged) {
  found_.head.dataPage = 0;
  found_.head.dataOffset = 0;
  const int64_t head = found_.head.item;
  int64_t newHead = head;
  if (head > 0) {
    const int64_t keep = std::min(found_.front, head);  // items below it were taken
    const int64_t newest = newestWholeItem(head, std::max<int64_t>(0, keep - 1));
    newHead = newest >= 0 ? std::max(newest + 1, keep) : keep;
    if (newest >= 0) {
      Result<IndexItem> item = pages_.ReadIndexItem(newest);
      if (!item) return Error::Wrap("read the newest index item", item.error());
      found_.head.dataPage = item->page;
      found_.head.dataOffset = item->offset + item->length;
    } else {
      found_.head.dataPage = pages_.NextFreshDataPage();
    }
  }
  if (!logged.empty()) {
    found_.head.item = newHead;
    Result<int64_t> restored = restore(logged);
    if (!restored) return Error::Wrap("write back the items of the sync log", restored.error());
    found_.restored = *restored;
    if (found_.restored > 0) {
      LogLine({"Wrote back", str(found_.restored), "items from the sync log: the page files had lost them",
               "(a machine failure)."});
    }
    newHead = found_.head.item;
    if (newHead >= head) {
      // Open's sync of the waiting items makes the new head durable.
      StoreCounter(pages_.Meta().Data() + MetaPageLayout::kHead, newHead, std::memory_order_release);
      return Error();
    }
  }
  if (newHead == head) return Error();
  if (Error err = dropTail(newHead, head)) return err;
  found_.dropped = head - newHead;
  LogLine({"Dropped", str(found_.dropped), "items at the tail of the queue, from index", str(newHead),
           "on: they were not whole on disk (a machine failure before they were synced)."});
  return Error();
}

// Only the index pages on disk are read: a damaged meta page may claim a head
// far past them, and reading through the missing pages would create each one.
int64_t Recovery::newestWholeItem(int64_t head, int64_t lowest) {
  const int64_t log2 = pages_.IndexItemsPerPageLog2();
  std::vector<int64_t> pages = pages_.IndexPagesOnDisk();
  for (auto p = pages.rbegin(); p != pages.rend(); ++p) {
    const std::optional<IndexPageSpan> span = IndexPageSpanOn(*p, lowest, head, log2);
    if (!span) continue;
    const int64_t first = *p << log2;
    for (int64_t i = first + span->end - 1; i >= first + span->begin; --i) {
      Result<IndexItem> item = pages_.ReadIndexItem(i);
      if (item && pages_.ItemBytesOnDisk(i, *item)) return i;
    }
  }
  return -1;
}

// Clears the index items [from, to) and then moves the head to `from`, each
// synced, so that a later failure cannot bring a dropped item back under a
// head that grew past it again.
Error Recovery::dropTail(int64_t from, int64_t to) {
  for (const int64_t onDisk : pages_.IndexPagesOnDisk()) {  // a missing page holds nothing to clear
    const std::optional<IndexPageSpan> span = IndexPageSpanOn(onDisk, from, to, pages_.IndexItemsPerPageLog2());
    if (!span) continue;
    Result<PageFile*> page = pages_.Index().AcquirePage(span->page);
    if (!page) return Error::Wrap("clear the dropped index items", page.error());
    std::memset((*page)->Data() + span->BeginByte(), 0, static_cast<size_t>(span->EndByte() - span->BeginByte()));
    if (Error err = (*page)->Sync(span->BeginByte(), span->EndByte())) return err;
  }
  found_.head.item = from;
  StoreCounter(pages_.Meta().Data() + MetaPageLayout::kHead, from, std::memory_order_release);
  return pages_.Meta().Sync(0, MetaPageLayout::kSize);
}

// The log's items are written back where the page files do not hold them
// whole: from the front on below the head, in place (the walk down from the
// head stops at the newest whole item, and a failure may have taken items
// below it); and at the head, which moves past them, from below the front
// too (the front page is synced on its own, and may have reached the disk
// past a head that did not). One after a gap could not be listed: the
// writing back ends there.
Result<int64_t> Recovery::restore(const std::vector<SyncLog::Item>& logged) {
  const int64_t front = found_.front;
  const int64_t dataPageSize = pages_.DataPageSize();
  int64_t restored = 0;
  for (const SyncLog::Item& item : logged) {
    const int64_t head = found_.head.item;
    if (item.index < front && item.index < head) continue;  // taken and settled
    if (item.index > head) break;
    const auto* raw = reinterpret_cast<const uint8_t*>(item.indexItem.data());
    Result<IndexItem> fields = DecodeIndexItem(item.index, raw);
    if (!fields || fields->length != static_cast<int64_t>(item.bytes.size()) ||
        fields->offset + fields->length > dataPageSize) {
      LogLine({"Sync log item", str(item.index), "does not fit a data page of", str(dataPageSize),
               "bytes; it and the items after it are not written back."});
      break;
    }
    if (item.index < head) {
      Result<IndexItem> stored = pages_.ReadIndexItem(item.index);
      if (stored && stored->page == fields->page && stored->offset == fields->offset &&
          stored->length == fields->length && pages_.ItemBytesOnDisk(item.index, *stored)) {
        continue;  // whole
      }
    }
    Result<PageFile*> data = pages_.Data().AcquirePage(fields->page);
    if (!data) return data.error();
    std::memcpy((*data)->Data() + fields->offset, item.bytes.data(), item.bytes.size());
    Result<uint8_t*> slot = pages_.IndexSlot(item.index);
    if (!slot) return slot.error();
    std::memcpy(*slot, raw, IndexItemLayout::kSize);
    ++restored;
    if (item.index == head) {
      found_.head = AppendPosition{NextIndex(head), fields->page, fields->offset + fields->length};
    }
  }
  return restored;
}

void Recovery::MendCounters() {
  // The front page and the meta page are separate files; without a sync
  // policy, after a machine failure the front may have reached the disk
  // while the head had not (or the head lost a torn tail). The items between
  // them were taken already, and their index items may never have reached
  // the disk: the front moves back to the head, so that new items are
  // neither hidden behind the front nor placed after lost ones.
  const int64_t head = found_.head.item;
  if (found_.front > head) {
    LogLine({"Front index", str(found_.front), "is ahead of head index",
             str(head) + "; the front moves back to the head."});
    found_.front = head;
    StoreCounter(pages_.Front().Data() + FrontPageLayout::kFront, found_.front, std::memory_order_release);
  }
  // The tail bounds the indexes that may be read (validateIndex); the meta
  // page never holds one ahead of the head unless it was damaged, and such a
  // tail would make every item appended from it on unreadable. It moves back
  // to the last item before the front, where Gc would put it.
  if (found_.tail > head) {
    const int64_t tail = found_.front > 0 ? found_.front - 1 : 0;
    LogLine({"Tail index", str(found_.tail), "is ahead of head index", str(head) + "; the tail moves back to",
             str(tail) + "."});
    found_.tail = tail;
    StoreCounter(pages_.Meta().Data() + MetaPageLayout::kTail, tail, std::memory_order_release);
  }
}

}  // namespace

std::string SyncLogPath(const QueuePages& pages) { return pages.Path() + "/sync_log.dat"; }

Result<Recovered> Recover(QueuePages& pages, int64_t syncLogSize) {
  Recovered found;
  Recovery recovery(pages, found);
  if (Error err = pages.MakeDirs()) return err;
  if (Error err = recovery.ReadCounters()) return err;
  std::vector<SyncLog::Item> logged;
  if (Error err = recovery.OpenLog(syncLogSize, &logged)) return err;
  if (Error err = recovery.PlaceHead(logged)) return err;
  logged = {};
  recovery.MendCounters();
  return found;
}

}  // namespace kestrel::pagequeue
