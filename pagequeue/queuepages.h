// QueuePages: the page files of one queue directory (the meta and front
// pages, the index and data page families) and where an item lies in them.
//
// Contract: owns the page files and the geometry (data page size, index
// items per index page). It has no lock of its own beyond the page
// families': every user holds the file queue's `pagesMu_` shared (Close:
// exclusively), so that no page is closed or deleted under a reader. Called
// from any thread that holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result/result.h"
#include "pagequeue/indexitem.h"
#include "pagequeue/pagefile.h"
#include "pagequeue/pagefiles.h"

namespace kestrel::pagequeue {

// The byte offsets of the counters in the meta and front pages (big-endian,
// each 8-aligned for StoreCounter).
struct MetaPageLayout {
  static constexpr int64_t kHead = 0;  // 8 bytes: the head counter, the append's commit
  static constexpr int64_t kTail = 8;  // 8 bytes: the tail counter
  static constexpr int64_t kSize = 16;
};
struct FrontPageLayout {
  static constexpr int64_t kFront = 0;  // 8 bytes: the stored front
  static constexpr int64_t kSize = 8;
};

// Where appends stand: an item index and the end of the data bytes before it.
struct AppendPosition {
  int64_t item = 0;
  int64_t dataPage = 0;
  int64_t dataOffset = 0;
};

class QueuePages {
 public:
  // Nothing is opened yet: MakeDirs, OpenFront and OpenMeta come next.
  QueuePages(std::string path, int64_t dataPageSize, int64_t indexItemsPerPageLog2);
  QueuePages(const QueuePages&) = delete;
  QueuePages& operator=(const QueuePages&) = delete;

  // Makes the four sub-directories, durably (synced with their parents).
  Error MakeDirs();
  Error OpenFront();
  Error OpenMeta();

  const std::string& Path() const { return path_; }
  int64_t DataPageSize() const { return data_.initialMmapSize; }
  int64_t IndexItemsPerPageLog2() const { return itemsLog2_; }
  int64_t IndexPageOf(int64_t index) const { return index >> itemsLog2_; }
  // Where item `index`'s index item lies in its index page, in bytes.
  int64_t IndexSlotOffset(int64_t index) const {
    return (index & ((int64_t{1} << itemsLog2_) - 1)) * IndexItemLayout::kSize;
  }

  PageFile& Meta() { return *meta_; }
  PageFile& Front() { return *front_; }
  PageFiles& Index() { return index_; }
  PageFiles& Data() { return data_; }

  // The slot of item `index`'s index item; its index page is opened (and
  // created) when needed.
  Result<uint8_t*> IndexSlot(int64_t index);
  Result<IndexItem> ReadIndexItem(int64_t index);

  // The bytes an index item locates, checked against its check word. A data
  // page past `headDataPage` is damage and is not created (published items
  // never lie beyond the head's page).
  Result<std::string_view> ItemBytes(int64_t index, const IndexItem& item, int64_t headDataPage);
  // The same for a data page that must exist already: a missing one is an
  // error rather than a new page (recovery reads what the disk kept).
  Result<std::string_view> ItemBytesOnDisk(int64_t index, const IndexItem& item);

  // The numbers of the index pages on disk, in ascending order.
  std::vector<int64_t> IndexPagesOnDisk() const;
  // One past the highest data page on disk (0 with none).
  int64_t NextFreshDataPage() const;

  // Closes every page; a page that fails to close is dropped all the same.
  void Close();

 private:
  Result<std::string_view> checkedBytes(int64_t index, const IndexItem& item);

  std::string path_;
  int64_t itemsLog2_;
  std::unique_ptr<PageFile> meta_;
  std::unique_ptr<PageFile> front_;
  PageFiles index_;
  PageFiles data_;
};

}  // namespace kestrel::pagequeue
