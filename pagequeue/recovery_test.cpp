// Recovery at Open over counter pages written by hand: what it reads, what
// it mends, and what it refuses.
#include "pagequeue/recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pagequeue/testutil.h"

namespace kestrel::pagequeue {
namespace {

namespace fs = std::filesystem;
using testing::BigEndian;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::vector<uint8_t> bigEndian(std::initializer_list<int64_t> values) {
  std::vector<uint8_t> out;
  for (const int64_t v : values) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> shift));
  }
  return out;
}

TEST(RecoveryTest, CountersAreReadMendedOrRefused) {
  struct Case {
    const char* name;
    int64_t front, head, tail;  // as the pages hold them; no index or data pages
    int64_t wantFront, wantHead, wantTail, wantDropped;
    std::string error;  // a part of the error, or empty
  };
  const std::vector<Case> cases = {
      {"empty", 0, 0, 0, 0, 0, 0, 0, ""},
      {"front ahead of the head", 5, 0, 0, 0, 0, 0, 0, ""},
      {"tail ahead of the head", 0, 0, 9, 0, 0, 0, 0, ""},
      // The items below the head never reached the disk: those from the
      // front on are dropped.
      {"head past items that are not on disk", 0, 3, 0, 0, 0, 0, 3, ""},
      {"head past items that are not on disk, some taken", 2, 3, 1, 2, 2, 1, 1, ""},
      {"negative front", -1, 0, 0, 0, 0, 0, 0, "front index can not be negetive number. value is -1"},
      {"negative head", 0, -2, 0, 0, 0, 0, 0, "head index can not be negetive number. value is -2"},
      {"negative tail", 0, 0, -3, 0, 0, 0, 0, "tail index can not be negetive number. value is -3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string q = dir.Path() + "/q";
    for (const char* sub : {"meta_data", "front_index"}) fs::create_directories(q + "/" + sub);
    WriteFile(q + "/front_index/page-0.dat", bigEndian({c.front}));
    WriteFile(q + "/meta_data/page-0.dat", bigEndian({c.head, c.tail}));
    QueuePages pages(q, 100, 2);
    Result<Recovered> found = Recover(pages, /*syncLogSize=*/0);
    if (!c.error.empty()) {
      ASSERT_FALSE(found);
      EXPECT_NE(found.error().Text().find(c.error), std::string::npos) << found.error().Text();
      continue;
    }
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(found->front, c.wantFront);
    EXPECT_EQ(found->head.item, c.wantHead);
    EXPECT_EQ(found->tail, c.wantTail);
    EXPECT_EQ(found->dropped, c.wantDropped);
    EXPECT_EQ(found->log, nullptr);
    pages.Close();
    // What was mended is stored in the pages too.
    const std::vector<uint8_t> front = ReadFile(q + "/front_index/page-0.dat");
    const std::vector<uint8_t> meta = ReadFile(q + "/meta_data/page-0.dat");
    EXPECT_EQ(BigEndian(front, 0, 8), c.wantFront);
    EXPECT_EQ(BigEndian(meta, 0, 8), c.wantHead);
    EXPECT_EQ(BigEndian(meta, 8, 8), c.wantTail);
  }
}

TEST(RecoveryTest, ANewQueueGetsItsDirectoriesAndAppendsFromTheStart) {
  TempDir dir;
  QueuePages pages(dir.Path() + "/q", 100, 2);
  Result<Recovered> found = Recover(pages, 0);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->head.dataPage, 0);
  EXPECT_EQ(found->head.dataOffset, 0);
  for (const char* sub : {"index", "data", "meta_data", "front_index"}) {
    EXPECT_TRUE(fs::is_directory(dir.Path() + "/q/" + sub)) << sub;
  }
}

}  // namespace
}  // namespace kestrel::pagequeue
