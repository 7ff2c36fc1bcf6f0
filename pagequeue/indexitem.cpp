// Encoding and decoding of one index item.
#include "pagequeue/indexitem.h"

#include <string>

#include "pagequeue/ints.h"

namespace kestrel::pagequeue {

// Both directions use the same layout offsets, so a field moved there moves for writer and reader
// alike. Encoding fills all 32 bytes without checking any value; impossible places are refused
// only on decoding.
void EncodeIndexItem(const IndexItem& item, uint8_t* slot) {
  PutInt64(slot + IndexItemLayout::kDataPage, item.page);
  // Offset and length get four bytes each, so the caller keeps both within 2147483647: 2147483648
  // would read back negative and be refused.
  PutInt32(slot + IndexItemLayout::kOffset, static_cast<int32_t>(item.offset));
  PutInt32(slot + IndexItemLayout::kLength, static_cast<int32_t>(item.length));
  PutInt64(slot + IndexItemLayout::kAppendTime, item.appendTime);
  PutInt32(slot + IndexItemLayout::kCheck, static_cast<int32_t>(item.check));
  PutInt32(slot + IndexItemLayout::kCheckMark, item.checked ? IndexItemLayout::kCheckMarkValue : 0);
}

Result<IndexItem> DecodeIndexItem(int64_t index, const uint8_t* raw) {
  // The initializers follow the member order of IndexItem, not the byte order: the append time
  // comes last here.
  IndexItem item{GetInt64(raw + IndexItemLayout::kDataPage),
                 GetInt32(raw + IndexItemLayout::kOffset),
                 GetInt32(raw + IndexItemLayout::kLength),
                 static_cast<uint32_t>(GetInt32(raw + IndexItemLayout::kCheck)),
                 GetInt32(raw + IndexItemLayout::kCheckMark) == IndexItemLayout::kCheckMarkValue,
                 GetInt64(raw + IndexItemLayout::kAppendTime)};
  if (item.page < 0 || item.offset < 0 || item.length <= 0) {
    return Error("damaged index item " + std::to_string(index) + ": data page " + std::to_string(item.page) +
                 ", offset " + std::to_string(item.offset) + ", length " + std::to_string(item.length));
  }
  return item;
}

}  // namespace kestrel::pagequeue
