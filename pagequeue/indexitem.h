// The index item codec: the 32 bytes that locate one item in the data pages
// and carry its append time and the check word of its bytes.
//
// Contract: pure functions over a caller's buffer; no lock, any thread. The
// caller decides where the bytes lie (an index page's slot, a sync log
// record) and keeps them valid during the call.
#pragma once

#include <cstdint>

#include "kit/result/result.h"

namespace kestrel::pagequeue {

// The byte offsets of an index item's fields, every integer big-endian.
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

// The fields of one index item.
struct IndexItem {
  int64_t page = 0;
  int64_t offset = 0;
  int64_t length = 0;
  uint32_t check = 0;
  bool checked = false;    // the index item holds a check word
  int64_t appendTime = 0;  // Unix seconds
};

// Writes `item` into the kSize bytes at `slot`; the check mark only when
// `item.checked` (every append sets it).
void EncodeIndexItem(const IndexItem& item, uint8_t* slot);

// The fields of item `index`'s index item at `raw`; an error for one that
// was never written (or was lost): an append never writes an empty item, so
// a zero length marks it, and a negative page or offset is damage.
Result<IndexItem> DecodeIndexItem(int64_t index, const uint8_t* raw);

}  // namespace kestrel::pagequeue
