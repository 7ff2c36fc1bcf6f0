// File queue: the reading operations that leave items in place (Peek,
// PeekAll, PeekPagination), Skip, and the Status report.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "pagequeue/filequeue.h"
#include "kit/sys/files.h"

namespace kestrel::pagequeue {

// Reads at takeIndex_, not at the front, so items taken but not yet settled are passed over and
// the next one to be handed out is shown. An empty queue gives a default QueueItem and no error.
Result<QueueItem> FileQueue::Peek() {
  if (IsEmpty()) return QueueItem{};
  std::shared_lock lock(lock_);
  if (Error err = checkReady()) return err;
  const int64_t next = takeIndex_.load(std::memory_order_acquire);
  Result<std::string> data = peek(next);
  if (!data) return data.error();
  return QueueItem{next, std::move(*data)};
}

// Both callers hold lock_ shared and pass a count of zero or more; a negative one would turn into
// a huge reserve. The first item that fails to read fails the whole range, and those read before
// it are discarded.
Result<std::vector<QueueItem>> FileQueue::peekRange(int64_t from, int64_t count) {
  std::vector<QueueItem> items;
  items.reserve(static_cast<size_t>(count));
  for (int64_t i = 0, index = from; i < count; ++i, ++index) {
    Result<std::string> data = peek(index);
    if (!data) return data.error();
    items.push_back(QueueItem{index, std::move(*data)});
  }
  return items;
}

Result<std::vector<QueueItem>> FileQueue::PeekAll() {
  if (IsEmpty()) return std::vector<QueueItem>{};
  std::shared_lock lock(lock_);
  if (Error err = checkReady()) return err;
  const int64_t next = takeIndex_.load(std::memory_order_acquire);
  const int64_t head = headIndex_.load(std::memory_order_acquire);
  // The clamp turns a take position ahead of the head into an empty list.
  return peekRange(next, std::max<int64_t>(0, head - next));
}

// Pages count from 1 over the items not yet taken; page 0 is read as 1 and a pageSize of 0 as 10.
Result<std::vector<QueueItem>> FileQueue::PeekPagination(uint64_t page, uint64_t pageSize) {
  if (pageSize == 0) pageSize = 10;
  if (page == 0) page = 1;
  std::shared_lock lock(lock_);
  if (Error err = checkReady()) return err;
  const int64_t next = takeIndex_.load(std::memory_order_acquire);
  const uint64_t waiting =
      static_cast<uint64_t>(std::max<int64_t>(0, headIndex_.load(std::memory_order_acquire) - next));
  // (page - 1) * pageSize, without overflowing: a start past every waiting
  // item gives an empty page either way.
  if (page - 1 > waiting / pageSize) return std::vector<QueueItem>{};
  const uint64_t start = (page - 1) * pageSize;
  if (start > waiting) return std::vector<QueueItem>{};
  // The last page may be short: with 25 waiting and pageSize 10, page 3 starts at 20 and holds 5.
  const uint64_t count = std::min(pageSize, waiting - start);
  return peekRange(next + static_cast<int64_t>(start), static_cast<int64_t>(count));
}

// A negative return from updateQueueFrontIndex ends the loop early, and that still counts as
// success, so the caller does not learn how many were skipped.
Error FileQueue::Skip(int64_t count) {
  std::shared_lock lock(lock_);
  if (Error err = checkReady()) return err;
  while (count > 0 && updateQueueFrontIndex(true) >= 0) --count;
  return Error();
}

namespace {

// If stat fails, Size keeps its default and the entry is still returned.
QueueFileInfo describe(const std::string& path, int64_t fileIndex, bool canGC) {
  QueueFileInfo info;
  info.Name = path;
  info.Path = path;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) info.Size = st.st_size;
  info.FileIndex = fileIndex;
  info.CanGC = canGC;
  return info;
}

}  // namespace

// A queue that is not ready gives a default status, as there is no error to return.
QueueFilesStatus FileQueue::Status() {
  QueueFilesStatus status;
  std::shared_lock lock(lock_);
  if (!ready_) return status;
  const int64_t front = frontIndex_.load();
  const int64_t head = headIndex_.load();
  status.FrontIndex = front;
  status.HeadIndex = head;
  status.TailIndex = tailIndex_.load();
  status.HeadDataPageIndex = headDataPageIndex_.load();
  {
    // Unlike the counters above, the offset is not read through load(), so it needs the append
    // lock.
    std::lock_guard guard(enqueueLock_);
    status.HeadDataItemOffset = headDataItemOffset_;
  }

  // Stays -1 when the front has no readable index item; no page number is below that, so no data
  // page is then marked CanGC.
  int64_t frontDataPage = -1;
  if (!validateIndex(front)) {
    if (Result<IndexItem> item = readIndexItem(front)) frontDataPage = item->page;
  }

  // The pages of one family that exist on disk, newest first, up to `last`;
  // each is acquired (and so stays open), and one that cannot be opened is
  // left out.
  auto list = [&](DBFactory& factory, int64_t last, int64_t gcBound) {
    std::vector<QueueFileInfo> out;
    const std::string dir = factory.GetFilePath(0).substr(0, factory.GetFilePath(0).rfind('/'));
    Result<std::vector<std::string>> names = sys::ListDir(dir);
    if (!names) return out;
    std::vector<int64_t> pages;
    for (const std::string& name : *names) {
      const int64_t k = factory.GetFileIndex(name);
      // Rebuilding the name from its number drops files that yield a page number but are not
      // spelled as the factory spells them.
      if (k >= 0 && k <= last && name == factory.GetFilePath(k).substr(dir.size() + 1)) {
        pages.push_back(k);
      }
    }
    // Sorting ascending through reverse iterators leaves the newest page first.
    std::sort(pages.rbegin(), pages.rend());
    for (int64_t k : pages) {
      if (!factory.AcquireDB(k)) continue;
      out.push_back(describe(factory.GetFilePath(k), k, k < gcBound));
    }
    return out;
  };
  // IndexItemsPerPage is a power of two exponent: at 10, index 2050 lies in page 2, so with the
  // front there pages 0 and 1 are marked CanGC.
  status.IndexFileList =
      list(*indexFile_, head >> options_.IndexItemsPerPage, front >> options_.IndexItemsPerPage);
  status.DataFileList = list(*dataFile_, status.HeadDataPageIndex, frontDataPage);
  status.MetaFileInfo = describe(path_ + "/meta_data/page-0.dat", 0, false);
  status.FrontFileInfo = describe(path_ + "/front_index/page-0.dat", 0, false);
  return status;
}

}  // namespace kestrel::pagequeue
