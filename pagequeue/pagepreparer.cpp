// The page preparer's thread.
#include "pagequeue/pagepreparer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <string>

#include "kit/sys/fd.h"
#include "pagequeue/indexrange.h"

namespace kestrel::pagequeue {

PagePreparer::PagePreparer(QueuePages& pages, RWLock& pagesMu, const std::atomic<int64_t>& headIndex,
                           const std::atomic<int64_t>& headDataPage)
    : pages_(pages), pagesMu_(pagesMu), headIndex_(headIndex), headDataPage_(headDataPage) {}

PagePreparer::~PagePreparer() { Stop(); }

void PagePreparer::Start() {
  {
    sys::MutexLock guard(mu_);
    running_ = true;
  }
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "page-prepare");
    run();
  });
}

void PagePreparer::Stop() {
  {
    sys::MutexLock guard(mu_);
    running_ = false;
  }
  cv_.NotifyAll();
  if (thread_.joinable()) thread_.join();
  sys::MutexLock guard(mu_);
  dataPage_ = indexPage_ = -1;
  writeback_.reset();
}

void PagePreparer::RequestPages(int64_t dataPage, int64_t indexPage) {
  {
    sys::MutexLock guard(mu_);
    dataPage_ = std::max(dataPage_, dataPage);
    indexPage_ = std::max(indexPage_, indexPage);
  }
  cv_.NotifyOne();
}

void PagePreparer::RequestWriteback(const AppendPosition& from, const AppendPosition& to) {
  {
    sys::MutexLock guard(mu_);
    if (writeback_) {
      writeback_->second = to;  // one range from the oldest request not yet served
    } else {
      writeback_.emplace(from, to);
    }
  }
  cv_.NotifyOne();
}

void PagePreparer::run() {
  sys::MutexLock lock(mu_);
  for (;;) {
    while (running_ && dataPage_ < 0 && indexPage_ < 0 && !writeback_) cv_.Wait(mu_);
    if (!running_) return;
    const int64_t data = std::exchange(dataPage_, -1);
    const int64_t index = std::exchange(indexPage_, -1);
    const std::optional<std::pair<AppendPosition, AppendPosition>> writeback = std::exchange(writeback_, std::nullopt);
    lock.Unlock();
    if (writeback) startWriteback(writeback->first, writeback->second);
    if (data >= 0) prepare(pages_.Data(), data, [this] { return headDataPage_.load(); });
    if (index >= 0) prepare(pages_.Index(), index, [this] { return pages_.IndexPageOf(headIndex_.load()); });
    lock.Lock();
  }
}

// The page is made (opened, its file created) in one hold of `pagesMu_`,
// then faulted in a piece at a time, each piece in a hold of its own and a
// yield of the processor after it: the I/O threads the preparer shares the
// processors with wait for it at most a piece's time, and so do appends
// behind a waiting Gc (RWLock lets a writer in first). Between the pieces
// the page stays valid: Gc deletes no page the head has not left (the
// check under each hold), and Close stops this thread before it closes
// the pages.
void PagePreparer::prepare(PageFiles& family, int64_t n, const std::function<int64_t()>& headPage) {
  PageFile* page = nullptr;
  {
    sys::ReaderLock<RWLock> pages(pagesMu_);
    // A page that cannot be prepared now is acquired (and its error
    // reported) by the append that needs it.
    if (n < headPage()) return;
    Result<PageFile*> acquired = family.AcquirePage(n);
    if (!acquired) return;
    page = *acquired;
  }
  for (int64_t from = 0;; from += kPrefaultPiece) {
    {
      sys::MutexLock guard(mu_);
      if (!running_) return;
    }
    {
      sys::ReaderLock<RWLock> pages(pagesMu_);
      if (n < headPage() || from >= page->MappedSize()) return;
      page->Prefault(from, from + kPrefaultPiece);
    }
    ::sched_yield();
  }
}

// A hint: sync_file_range starts the writes and waits for none of them, and
// a file that Gc deleted meanwhile is skipped. It opens the files by name,
// so it touches no page the queue holds.
void PagePreparer::startWriteback(const AppendPosition& from, const AppendPosition& to) const {
  auto start = [](const std::string& path, int64_t begin, int64_t end) {
    if (end <= begin) return;
    sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.valid()) (void)::sync_file_range(fd.get(), begin, end - begin, SYNC_FILE_RANGE_WRITE);
  };
  for (int64_t page = from.dataPage; page <= to.dataPage; ++page) {
    start(pages_.Data().GetFilePath(page), page == from.dataPage ? from.dataOffset : 0,
          page == to.dataPage ? to.dataOffset : pages_.DataPageSize());
  }
  for (const IndexPageSpan& span : IndexPageSpans(from.item, to.item, pages_.IndexItemsPerPageLog2())) {
    start(pages_.Index().GetFilePath(span.page), span.BeginByte(), span.EndByte());
  }
}

}  // namespace kestrel::pagequeue
