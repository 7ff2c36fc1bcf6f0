// Syncs of the appends (sync log or page files) and of the front.
#include "pagequeue/syncer.h"

#include <string>
#include <vector>

#include "pagequeue/indexrange.h"
#include "pagequeue/ints.h"

namespace kestrel::pagequeue {

Syncer::Syncer(QueuePages& pages, PagePreparer& preparer, int64_t syncLogSize)
    : pages_(pages), preparer_(preparer), syncLogSize_(syncLogSize) {}

Error Syncer::Start(int64_t front, const AppendPosition& head, std::unique_ptr<SyncLog> log, bool keepLog) {
  storedFront_.store(front);
  sys::MutexLock syncing(mu_);
  pendingFront_ = front;
  syncedHead_ = front;
  syncedPages_ = AppendPosition{front, head.dataPage, head.dataOffset};
  if (front < head.item) {
    if (Result<IndexItem> first = pages_.ReadIndexItem(front); first && first->page <= head.dataPage) {
      syncedPages_.dataPage = first->page;
      syncedPages_.dataOffset = 0;
    }
  }
  syncLog_ = std::move(log);
  if (syncLog_) {
    if (Error err = syncPages(head)) return Error::Wrap("sync the waiting items", err);
    if (!keepLog) syncLog_.reset();
  }
  return Error();
}

Result<SyncedAppends> Syncer::SyncAppends(bool throughPages, const AppendsReader& now) {
  sys::MutexLock syncing(mu_);
  const auto [front, head] = now();
  // A failed page sync is done again through the page files (see syncPages).
  const bool pages = throughPages || !syncLog_ || resyncAppends_;
  if (head.item == (pages ? syncedPages_.item : syncedHead_) && !resyncAppends_) {
    pendingFront_ = front;
    return SyncedAppends{head.item, false};
  }
  if (!pages) {
    Result<bool> logged = logAppends(head.item);
    if (!logged) return logged.error();
    if (*logged) {
      syncedHead_ = head.item;
      pendingFront_ = front;
      kickWriteback(head);
      return SyncedAppends{head.item, true};
    }
  }
  if (Error err = syncPages(head)) return err;
  pendingFront_ = front;
  return SyncedAppends{head.item, true};
}

Result<bool> Syncer::logAppends(int64_t head) {
  syncLog_->Begin(syncedHead_);
  PageFile* data = nullptr;  // the page of the item before, which most items share
  int64_t dataPage = -1;
  for (int64_t i = syncedHead_; i != head; i = NextIndex(i)) {
    Result<uint8_t*> raw = pages_.IndexSlot(i);
    if (!raw) return raw.error();
    Result<IndexItem> item = DecodeIndexItem(i, *raw);
    if (!item) return item.error();
    if (item->page != dataPage) {
      Result<PageFile*> page = pages_.Data().AcquirePage(item->page);
      if (!page) return page.error();
      data = *page;
      dataPage = item->page;
    }
    if (item->offset + item->length > data->MappedSize()) {
      return Error("damaged index item " + std::to_string(i) + ": it ends past its data page");
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data->Data() + item->offset),
                                 static_cast<size_t>(item->length));
    if (!syncLog_->Add(*raw, bytes)) return false;
  }
  if (Error err = syncLog_->Write()) return err;
  return true;
}

Error Syncer::syncPages(const AppendPosition& head) {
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
  for (const IndexPageSpan& span : IndexPageSpans(syncedPages_.item, head.item, pages_.IndexItemsPerPageLog2())) {
    Result<PageFile*> page = pages_.Index().AcquirePage(span.page);
    if (!page) return page.error();
    indexRanges.push_back({*page, span.BeginByte(), span.EndByte()});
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
  for (int64_t page = syncedPages_.dataPage; page <= head.dataPage && !dataErr; ++page) {
    const int64_t from = page == syncedPages_.dataPage ? syncedPages_.dataOffset : 0;
    const int64_t to = page == head.dataPage ? head.dataOffset : pages_.DataPageSize();
    if (to <= from) continue;
    Result<PageFile*> file = pages_.Data().AcquirePage(page);
    dataErr = file ? (*file)->Sync(from, to, redirty) : file.error();
  }
  // The side thread's task uses indexRanges: wait for it whatever happened.
  Error indexErr = indexRanges.empty() ? Error() : sideSync_->Wait();
  if (dataErr) return dataErr;
  if (indexErr) return indexErr;
  // Then the head.
  if (Error err = pages_.Meta().Sync(0, MetaPageLayout::kSize, redirty)) return err;
  resyncAppends_ = false;
  syncedHead_ = head.item;
  syncedPages_ = head;
  kicked_ = head;
  // Every item the log's records hold is in the page files now.
  if (syncLog_) syncLog_->NewLap();
  return Error();
}

void Syncer::kickWriteback(const AppendPosition& now) {
  const int64_t bytes = (now.dataPage - kicked_.dataPage) * pages_.DataPageSize() + now.dataOffset - kicked_.dataOffset;
  if (bytes < syncLogSize_ / 8) return;
  preparer_.RequestWriteback(kicked_, now);
  kicked_ = now;
}

Result<bool> Syncer::SyncFront() {
  sys::MutexLock syncing(mu_);
  if (pendingFront_ == storedFront_.load(std::memory_order_relaxed) && !resyncFront_) return false;
  StoreCounter(pages_.Front().Data() + FrontPageLayout::kFront, pendingFront_, std::memory_order_release);
  const bool redirty = resyncFront_;
  if (Error err = pages_.Front().Sync(0, FrontPageLayout::kSize, redirty)) {
    resyncFront_ = true;
    return err;
  }
  resyncFront_ = false;
  storedFront_.store(pendingFront_, std::memory_order_release);
  return true;
}

void Syncer::Close() {
  sys::MutexLock syncing(mu_);
  sideSync_.reset();
  syncLog_.reset();
}

}  // namespace kestrel::pagequeue
