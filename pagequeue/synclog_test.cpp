// The sync log's file: what Open reads back after records were written, a
// new lap begun, or the file damaged the way a failed write leaves it.
#include "pagequeue/synclog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pagequeue/testutil.h"

namespace kestrel::pagequeue {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A 32-byte index item that gives `length` at its length field (bytes
// 12-15, big-endian); the other bytes carry `tag` so that a test can tell
// the items apart.
std::string indexItem(int tag, size_t length) {
  std::string s(32, static_cast<char>(tag));
  for (int i = 0; i < 4; ++i) s[12 + i] = static_cast<char>(length >> (24 - 8 * i));
  return s;
}

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Writes one record holding the items first, first + 1, ... with bytes
// "item-<index>".
void writeRecord(SyncLog& log, int64_t first, int count) {
  log.Begin(first);
  for (int64_t i = first; i < first + count; ++i) {
    const std::string bytes = "item-" + std::to_string(i);
    ASSERT_TRUE(log.Add(bytesOf(indexItem(static_cast<int>(i), bytes.size())), bytes));
  }
  Error err = log.Write();
  ASSERT_FALSE(err) << err.Text();
}

std::vector<int64_t> indexesOf(const std::vector<SyncLog::Item>& items) {
  std::vector<int64_t> out;
  for (const SyncLog::Item& item : items) out.push_back(item.index);
  return out;
}

class SyncLogTest : public ::testing::Test {
 protected:
  Result<SyncLog::Opened> open(int64_t size = 64 << 10) const { return SyncLog::Open(path(), size); }
  std::string path() const { return dir_.Path() + "/sync_log.dat"; }

  TempDir dir_;
};

TEST_F(SyncLogTest, ReadsBackTheCurrentLap) {
  {
    Result<SyncLog::Opened> fresh = open();
    ASSERT_TRUE(fresh) << fresh.error().Text();
    EXPECT_TRUE(fresh->items.empty());
    EXPECT_EQ(fresh->log->Lap(), 1);
    writeRecord(*fresh->log, 0, 2);
    writeRecord(*fresh->log, 2, 1);
  }
  Result<SyncLog::Opened> again = open();
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_EQ(indexesOf(again->items), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(again->items[1].bytes, "item-1");
  EXPECT_EQ(again->items[1].indexItem, indexItem(1, 6));
  EXPECT_EQ(again->log->Lap(), 2);

  // The new lap's record overwrites the first block; the old lap's second
  // record, still on disk after it, is not read as part of the new lap.
  writeRecord(*again->log, 10, 1);
  again->log.reset();
  Result<SyncLog::Opened> third = open();
  ASSERT_TRUE(third);
  EXPECT_EQ(indexesOf(third->items), (std::vector<int64_t>{10}));
  EXPECT_EQ(third->log->Lap(), 3);
}

// Three records of one item each, a block apart, then damaged.
TEST_F(SyncLogTest, ReadingEndsAtTheFirstRecordThatIsNotWhole) {
  struct Case {
    const char* name;
    size_t at;       // the byte changed
    bool zeroBlock;  // the whole block from `at` zeroed instead
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"whole", 0, false, {0, 1, 2}},
      {"a byte of the second record's item", 4096 + 66, false, {0}},
      {"the first record's check word", 4, false, {}},
      {"the second record's item count", 4096 + 27, false, {0}},
      {"the third record never written", 8192, true, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    {
      Result<SyncLog::Opened> fresh = open();
      ASSERT_TRUE(fresh);
      for (int i = 0; i < 3; ++i) writeRecord(*fresh->log, i, 1);
    }
    if (c.at > 0 || c.zeroBlock) {
      std::vector<uint8_t> file = ReadFile(path());
      if (c.zeroBlock) {
        std::fill(file.begin() + static_cast<long>(c.at), file.begin() + static_cast<long>(c.at) + 4096, 0);
      } else {
        file.at(c.at) ^= 0x40;
      }
      WriteFile(path(), file);
    }
    Result<SyncLog::Opened> again = open();
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(indexesOf(again->items), c.want);
    EXPECT_EQ(again->log->Lap(), 2);  // above every record on disk, read or not
  }
}

TEST_F(SyncLogTest, ARecordMustFitWhatIsLeftOfTheLap) {
  Result<SyncLog::Opened> opened = open(8192);
  ASSERT_TRUE(opened);
  SyncLog& log = *opened->log;
  const std::string big(5000, 'x');  // with the headers, two blocks: the whole file
  log.Begin(0);
  ASSERT_TRUE(log.Add(bytesOf(indexItem(0, big.size())), big));
  ASSERT_FALSE(log.Write());
  log.Begin(1);
  EXPECT_FALSE(log.Add(bytesOf(indexItem(1, 1)), "y"));
  log.NewLap();
  log.Begin(1);
  EXPECT_TRUE(log.Add(bytesOf(indexItem(1, 1)), "y"));
  EXPECT_FALSE(log.Write());
}

TEST_F(SyncLogTest, RefusesASizeThatIsNotWholeBlocks) {
  for (int64_t size : {int64_t{0}, int64_t{4095}, int64_t{6000}, int64_t{1} << 31}) {
    Result<SyncLog::Opened> opened = open(size);
    EXPECT_FALSE(opened) << size;
  }
}

}  // namespace
}  // namespace kestrel::pagequeue
