// SyncLog: the file through which a queue makes its appends durable with one
// write per flush (Options::SyncLogSize; the service's buffer.sync always).
//
// Syncing the page files themselves takes two disk round trips in a row (the
// items, then the head that lists them) and write-protects every mapped page
// it writes back, which costs the appenders a fault and every CPU a TLB
// flush. A flush through the log instead writes the items it covers (their
// index items and bytes) as one record, with O_DIRECT and O_DSYNC: the write
// returns once the record is on stable storage. The page files reach the
// disk at the kernel's pace; after a machine failure the queue's Open writes
// back from the log what they lost (see the durability invariant in
// filequeue.h).
//
// The file: Size bytes, made full of zeros (PageFile::Open), then written in laps
// from its start. A lap begins only once every item its records could hold
// is durable in the page files (the queue syncs them first: at Open, and
// when a record does not fit into what is left of the lap), so the records of
// every earlier lap are obsolete. A record starts on a 4096-byte boundary:
//   0   4 bytes  kMagic
//   4   4 bytes  Crc32c of bytes 8 to the record's length
//   8   8 bytes  the lap, 1 and up; every lap's number is above all earlier ones
//   16  8 bytes  the index of its first item
//   24  4 bytes  the number of items, 1 and up
//   28  4 bytes  the record's length in bytes, this header included
//   32  per item, in index order: its 32-byte index item (the queue's
//       IndexItemLayout, which gives the length), then its bytes
// and zeros up to the next boundary. Integers are big-endian.
//
// Open reads the records of one lap: from the file's start, every record
// whole (its check word, lengths that add up) that carries the lap of the
// first and the index that follows the one before. The first record that is
// not, a torn write that was never acknowledged, ends the reading.
//
// Thread safety: none; the queue calls it under its sync lock.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result/result.h"
#include "kit/sys/fd.h"

namespace kestrel::pagequeue {

class SyncLog {
 public:
  static constexpr uint32_t kMagic = 0x4B53594C;  // "KSYL"
  static constexpr int64_t kHeaderSize = 32;
  static constexpr int64_t kBlock = 4096;  // O_DIRECT's alignment, and a record's
  static constexpr int64_t kIndexItemSize = 32;
  static constexpr int64_t kMaxSize = (int64_t{1} << 31) - kBlock;
  // Laps from here on are not read: a damaged or forged header cannot bring
  // the next lap's number near its type's end.
  static constexpr int64_t kMaxLap = int64_t{1} << 62;

  // An item read back at Open.
  struct Item {
    int64_t index = 0;
    std::string indexItem;  // its 32-byte index item
    std::string bytes;
  };
  struct Opened;

  // Opens (creating it full of zeros if needed) the log of `size` bytes, a
  // multiple of kBlock up to kMaxSize, reads the items of its current lap, and places the
  // next write at the start of a new lap.
  static Result<Opened> Open(const std::string& path, int64_t size);

  struct Token {};
  SyncLog(Token, std::string path, sys::Fd file, int64_t size, int64_t lap);
  SyncLog(const SyncLog&) = delete;
  SyncLog& operator=(const SyncLog&) = delete;
  ~SyncLog();

  // A new record, for the items from index `first` on.
  void Begin(int64_t first);
  // Adds the next item; false when the record no longer fits into what is
  // left of the lap (then Write must not be called).
  bool Add(const uint8_t* indexItem, std::string_view bytes);
  // Writes the record; durable when it returns without an error. A failed
  // write leaves the lap where it was, for the next record.
  Error Write();
  // Begins a new lap: the caller made every item the records held durable
  // elsewhere.
  void NewLap();

  // The lap the next record belongs to.
  int64_t Lap() const { return lap_; }

 private:
  struct FreeBuffer {
    void operator()(uint8_t* p) const { std::free(p); }
  };

  // Makes room for `bytes` more bytes of the record being built.
  void reserve(int64_t bytes);

  const std::string path_;
  sys::Fd file_;
  const int64_t size_;
  int64_t lap_;
  int64_t offset_ = 0;                           // where the next record goes
  std::unique_ptr<uint8_t, FreeBuffer> record_;  // kBlock-aligned, as O_DIRECT needs
  int64_t capacity_ = 0;
  int64_t length_ = 0;  // of the record being built
  int64_t count_ = 0;
};

struct SyncLog::Opened {
  std::unique_ptr<SyncLog> log;
  std::vector<Item> items;  // of the current lap, in index order
};

}  // namespace kestrel::pagequeue
