// The page files of one queue and the items' places in them.
#include "pagequeue/queuepages.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "kit/sys/errnotext.h"
#include "kit/sys/files.h"
#include "kit/sys/path.h"
#include "pagequeue/checksum.h"

namespace kestrel::pagequeue {

namespace {

std::string str(int64_t v) { return std::to_string(v); }

}  // namespace

// The members are initialised in declaration order, so path_ is set before the two families build
// their directories from it; `path` itself is moved from by then. An index page is sized in whole
// items: a log2 of 2 gives 4 items of 32 bytes, 128 bytes a page.
QueuePages::QueuePages(std::string path, int64_t dataPageSize, int64_t indexItemsPerPageLog2)
    : path_(std::move(path)),
      itemsLog2_(indexItemsPerPageLog2),
      index_(path_ + "/index", (int64_t{1} << indexItemsPerPageLog2) * IndexItemLayout::kSize),
      data_(path_ + "/data", dataPageSize) {}

Error QueuePages::MakeDirs() {
  // 0777 and not mode 000: a directory without permission bits would be
  // unusable by anyone but root (the umask narrows the bits as usual).
  // Durable: a machine failure keeps the tree made here (see SyncDir).
  for (const char* sub : {"index", "data", "meta_data", "front_index"}) {
    if (Error err = sys::MakeDirs(sys::JoinPath(path_, sub), 0777, /*durable=*/true)) return err;
  }
  return Error();
}

// The object is stored before it is opened, so Front() must not be used unless this returned no
// error.
Error QueuePages::OpenFront() {
  front_ = std::make_unique<PageFile>(path_ + "/front_index/page-0.dat", FrontPageLayout::kSize);
  return front_->Open(0666);
}

Error QueuePages::OpenMeta() {
  meta_ = std::make_unique<PageFile>(path_ + "/meta_data/page-0.dat", MetaPageLayout::kSize);
  return meta_->Open(0666);
}

// Index 13 with 4 items a page lies in page 13 >> 2 = 3, slot 13 & 3 = 1, byte 32. The pointer
// leads into the mapping and holds only while the page stays open.
Result<uint8_t*> QueuePages::IndexSlot(int64_t index) {
  Result<PageFile*> page = index_.AcquirePage(IndexPageOf(index));
  if (!page) return page.error();
  // In range: every index page maps at least itemsPerPage items.
  return (*page)->Data() + IndexSlotOffset(index);
}

// Reading goes through IndexSlot and so creates a missing index page; a caller that must not do
// that picks its indexes from IndexPagesOnDisk first, as recovery does.
Result<IndexItem> QueuePages::ReadIndexItem(int64_t index) {
  Result<uint8_t*> raw = IndexSlot(index);
  if (!raw) return raw.error();
  return DecodeIndexItem(index, *raw);
}

Result<std::string_view> QueuePages::ItemBytes(int64_t index, const IndexItem& item, int64_t headDataPage) {
  // Checking first keeps a damaged page number from creating a page file far
  // ahead.
  if (item.page > headDataPage) {
    return Error("damaged index item " + str(index) + ": data page " + str(item.page) +
                 " lies beyond the head's data page " + str(headDataPage));
  }
  return checkedBytes(index, item);
}

Result<std::string_view> QueuePages::ItemBytesOnDisk(int64_t index, const IndexItem& item) {
  struct stat st;
  // This has to come before checkedBytes, whose AcquirePage would create the missing file and hide
  // the loss.
  if (::stat(data_.GetFilePath(item.page).c_str(), &st) != 0) {
    return Error("damaged index item " + str(index) + ": data page " + data_.GetFilePath(item.page) + ": " +
                 sys::LibcErrnoText(errno));
  }
  return checkedBytes(index, item);
}

Result<std::string_view> QueuePages::checkedBytes(int64_t index, const IndexItem& item) {
  Result<PageFile*> page = data_.AcquirePage(item.page);
  if (!page) return page.error();
  // The bounds are settled before any byte is read, since the check word is computed over the
  // whole range. An item may end exactly at the page's end: in a 100-byte page, offset 95 with
  // length 5 passes and offset 98 with length 5 (end 103) fails.
  if (item.offset + item.length > (*page)->MappedSize()) {
    return Error("damaged index item " + str(index) + ": bytes " + str(item.offset) + " to " +
                 str(item.offset + item.length) + " lie beyond the " + str((*page)->MappedSize()) +
                 " bytes of data page " + str(item.page));
  }
  const uint8_t* bytes = (*page)->Data() + item.offset;
  // An item stored without a check word is only held to the bounds above.
  if (item.checked && Crc32c(bytes, static_cast<size_t>(item.length)) != item.check) {
    return Error("damaged item " + str(index) + ": its " + str(item.length) + " bytes in data page " + str(item.page) +
                 " do not match their check word");
  }
  // The view is not a copy: it points into the mapped page, so the caller keeps `pagesMu_` for as
  // long as it uses the bytes.
  return std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(item.length));
}

std::vector<int64_t> QueuePages::IndexPagesOnDisk() const {
  std::vector<int64_t> pages;
  Result<std::vector<std::string>> names = sys::ListDir(path_ + "/index");
  // A failed listing gives the same answer as a directory without pages.
  if (!names) return pages;
  for (const std::string& name : *names) {
    if (const int64_t page = index_.GetFileIndex(name); page >= 0) pages.push_back(page);
  }
  // A directory is listed in no particular order, and recovery walks this list from its end to
  // meet the newest page first.
  std::sort(pages.begin(), pages.end());
  return pages;
}

int64_t QueuePages::NextFreshDataPage() const {
  int64_t next = 0;
  Result<std::vector<std::string>> names = sys::ListDir(path_ + "/data");
  if (!names) return next;
  // A name that is no page file gives -1, which adds up to 0 and cannot raise the maximum. Gaps
  // are not reused: pages 0 and 4 give 5.
  for (const std::string& name : *names) next = std::max(next, data_.GetFileIndex(name) + 1);
  return next;
}

void QueuePages::Close() {
  // Either pointer is null if its Open call was never reached.
  if (front_) (void)front_->Close();
  if (meta_) (void)meta_->Close();
  index_.Close();
  data_.Close();
}

}  // namespace kestrel::pagequeue
