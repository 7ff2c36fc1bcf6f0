// The syncer over pages written by hand: what it reports as made durable,
// the front it stores, and a record it cannot build.
#include "pagequeue/syncer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pagequeue/checksum.h"
#include "pagequeue/ints.h"
#include "pagequeue/testutil.h"

namespace kestrel::pagequeue {
namespace {

using testing::BigEndian;
using testing::ReadFile;
using testing::TempDir;

// 100-byte data pages, 4 index items per index page; a syncer whose reader
// reports `front_` and `head_`.
class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pages_.MakeDirs());
    ASSERT_FALSE(pages_.OpenFront());
    ASSERT_FALSE(pages_.OpenMeta());
  }
  void TearDown() override {
    syncer_.Close();
    pages_.Close();
  }

  // Appends item `index` ("item-N", 6 bytes) by hand: bytes, index item, head.
  void append(int64_t index) {
    const std::string bytes = "item-" + std::to_string(index);
    Result<PageFile*> data = pages_.Data().AcquirePage(0);
    ASSERT_TRUE(data);
    std::memcpy((*data)->Data() + head_.dataOffset, bytes.data(), bytes.size());
    Result<uint8_t*> slot = pages_.IndexSlot(index);
    ASSERT_TRUE(slot);
    EncodeIndexItem({0, head_.dataOffset, 6, Crc32c(bytes.data(), 6), true, 0}, *slot);
    head_ = AppendPosition{index + 1, 0, head_.dataOffset + 6};
    StoreCounter(pages_.Meta().Data() + MetaPageLayout::kHead, head_.item, std::memory_order_release);
  }
  Result<SyncedAppends> sync(bool throughPages = false) {
    return syncer_.SyncAppends(throughPages, [this] { return std::pair{front_, head_}; });
  }

  TempDir dir_;
  QueuePages pages_{dir_.Path() + "/q", 100, 2};
  RWLock pagesMu_;
  std::atomic<int64_t> headIndex_{0};
  std::atomic<int64_t> headDataPage_{0};
  PagePreparer preparer_{pages_, pagesMu_, headIndex_, headDataPage_};
  Syncer syncer_{pages_, preparer_, 64 << 10};
  int64_t front_ = 0;
  AppendPosition head_;
};

TEST_F(SyncerTest, ReportsWhatItMadeDurableOnce) {
  ASSERT_FALSE(syncer_.Start(0, head_, nullptr, false));
  struct Step {
    int appends;
    SyncedAppends want;
  };
  for (const Step& s : std::vector<Step>{{0, {0, false}}, {5, {5, true}}, {0, {5, false}}, {1, {6, true}}}) {
    for (int i = 0; i < s.appends; ++i) append(head_.item);
    Result<SyncedAppends> synced = sync();
    ASSERT_TRUE(synced) << synced.error().Text();
    EXPECT_EQ(synced->head, s.want.head);
    EXPECT_EQ(synced->wrote, s.want.wrote);
  }
}

TEST_F(SyncerTest, StoresTheFrontTheLastSyncRead) {
  ASSERT_FALSE(syncer_.Start(0, head_, nullptr, false));
  for (int i = 0; i < 3; ++i) append(i);
  front_ = 2;
  Result<bool> none = syncer_.SyncFront();  // no sync has read the front yet
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(sync());
  front_ = 3;  // read by no sync: not stored
  Result<bool> stored = syncer_.SyncFront();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored);
  EXPECT_EQ(syncer_.StoredFront(), 2);
  Result<bool> again = syncer_.SyncFront();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(BigEndian(ReadFile(dir_.Path() + "/q/front_index/page-0.dat"), 0, 8), 2);
}

TEST_F(SyncerTest, ARecordOverADamagedIndexItemFails) {
  Result<SyncLog::Opened> log = SyncLog::Open(dir_.Path() + "/q/sync_log.dat", 64 << 10);
  ASSERT_TRUE(log) << log.error().Text();
  ASSERT_FALSE(syncer_.Start(0, head_, std::move(log->log), true));
  append(0);
  head_ = AppendPosition{2, 0, 12};  // item 1's index item was never written
  Result<SyncedAppends> synced = sync();
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().Text(), "damaged index item 1: data page 0, offset 0, length 0");
  head_ = AppendPosition{1, 0, 6};
  Result<SyncedAppends> logged = sync();
  ASSERT_TRUE(logged) << logged.error().Text();
  EXPECT_EQ(logged->head, 1);
  EXPECT_TRUE(logged->wrote);
}

}  // namespace
}  // namespace kestrel::pagequeue
