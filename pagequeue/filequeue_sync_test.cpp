// A queue under a sync policy (Options::SyncedFront): the front page holds
// only fronts that a sync of the appends covered, and Gc counts from it; a
// torn tail that Open dropped stays dropped. (What the syncs make durable is
// shown by the power-cut tests of the service, on a file system that drops
// what was not synced.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pagequeue/filequeue.h"
#include "pagequeue/testutil.h"

namespace kestrel::pagequeue {
namespace {

namespace fs = std::filesystem;
using testing::BigEndian;
using testing::PaddedItem;
using testing::ReadFile;
using testing::SmallPages;
using testing::TakeUpTo;
using testing::TempDir;

Options synced() {
  Options o = SmallPages();
  o.SyncedFront = true;
  return o;
}

class SyncedQueueTest : public ::testing::Test {
 protected:
  std::string file(const char* sub, int n) const {
    return dir_.Path() + "/q/" + sub + "/page-" + std::to_string(n) + ".dat";
  }
  int64_t storedFront() const { return BigEndian(ReadFile(file("front_index", 0)), 0, 8); }

  TempDir dir_;
};

// A settle moves the front in memory only. SyncFront stores the front that
// the last SyncAppends read before it synced, so a settle that came after
// that (whose re-appended copy the sync may not hold) waits for the next one.
TEST_F(SyncedQueueTest, TheStoredFrontFollowsTheSyncs) {
  FileQueue q;
  ASSERT_FALSE(q.Open(dir_.Path(), "q", synced()));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Enqueue(PaddedItem(i)));
  ASSERT_EQ(TakeUpTo(q, 3).size(), 3u);
  q.Settle(0);
  EXPECT_EQ(q.FrontIndex(), 1);
  EXPECT_EQ(storedFront(), 0);

  Result<FileQueue::Synced> synced = q.SyncAppends();
  ASSERT_TRUE(synced) << synced.error().Text();
  EXPECT_EQ(synced->head, 3);
  EXPECT_TRUE(synced->wrote);
  q.Settle(1);  // after the sync began
  EXPECT_EQ(storedFront(), 0);
  ASSERT_TRUE(q.SyncFront());
  EXPECT_EQ(storedFront(), 1);

  synced = q.SyncAppends();  // nothing appended since: nothing to write
  ASSERT_TRUE(synced);
  EXPECT_FALSE(synced->wrote);
  Result<bool> wrote = q.SyncFront();
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(storedFront(), 2);
  wrote = q.SyncFront();
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);

  // Closing stores where the settles reached.
  q.Settle(2);
  q.Close();
  EXPECT_EQ(storedFront(), 3);
}

// Gc deletes only pages before the stored front: a failure brings back the
// front that was synced last, and the pages it still needs must be there.
TEST_F(SyncedQueueTest, GcCountsFromTheStoredFront) {
  FileQueue q;
  ASSERT_FALSE(q.Open(dir_.Path(), "q", synced()));
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(q.Enqueue(PaddedItem(i)));  // data pages 0 to 2
  for (const auto& t : TakeUpTo(q, 9)) q.Settle(t.index);
  EXPECT_FALSE(q.Gc());
  EXPECT_TRUE(fs::exists(file("data", 0)));
  ASSERT_TRUE(q.SyncAppends());
  ASSERT_TRUE(q.SyncFront());
  EXPECT_FALSE(q.Gc());
  EXPECT_FALSE(fs::exists(file("data", 0)));
  EXPECT_FALSE(fs::exists(file("data", 1)));
  EXPECT_TRUE(fs::exists(file("data", 2)));
}

// The index items of a dropped tail are cleared on disk: appends that later
// grow the head past them again cannot bring a dropped item back. A batch
// whose last items are not whole keeps those before them.
TEST_F(SyncedQueueTest, ADroppedTailIsClearedOnDisk) {
  for (const bool asBatch : {false, true}) {
    SCOPED_TRACE(asBatch ? "one batch" : "one by one");
    fs::remove_all(dir_.Path() + "/q");
    {
      FileQueue q;
      ASSERT_FALSE(q.Open(dir_.Path(), "q", synced()));
      std::vector<std::string> items;
      for (int i = 0; i < 6; ++i) items.push_back(PaddedItem(i));
      if (asBatch) {
        ASSERT_TRUE(q.EnqueueBatch(std::vector<std::string_view>(items.begin(), items.end())));
      } else {
        for (const std::string& item : items) ASSERT_TRUE(q.Enqueue(item));
      }
    }
    // Items 4 and 5 lost their bytes (data page 1, offsets 30 and 60).
    auto data = ReadFile(file("data", 1));
    std::fill(data.begin() + 30, data.begin() + 90, 0);
    testing::WriteFile(file("data", 1), data);

    for (int run = 0; run < 2; ++run) {
      FileQueue q;
      ASSERT_FALSE(q.Open(dir_.Path(), "q", synced()));
      EXPECT_EQ(q.DroppedAtOpen(), run == 0 ? 2 : 0);
      EXPECT_EQ(q.HeadIndex(), 4);
    }
    const auto index = ReadFile(file("index", 1));  // items 4 to 7
    EXPECT_TRUE(std::all_of(index.begin(), index.begin() + 64, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(BigEndian(ReadFile(file("meta_data", 0)), 0, 8), 4);
  }
}

// A batch that fails midway (a data page that cannot be made) commits the
// items written before the failure; the next sync covers exactly those and
// succeeds, so a waiting acknowledgement is not failed by the page that
// was never written, and the batch sent again is synced whole.
TEST_F(SyncedQueueTest, ASyncAfterABatchCutShortCoversWhatItCommitted) {
  FileQueue q;
  ASSERT_FALSE(q.Open(dir_.Path(), "q", synced()));
  fs::create_directories(file("data", 2));  // where data page 2 goes
  std::vector<std::string> items;
  for (int i = 0; i < 8; ++i) items.push_back(PaddedItem(i));
  const std::vector<std::string_view> views(items.begin(), items.end());
  ASSERT_FALSE(q.EnqueueBatch(views));
  ASSERT_EQ(q.HeadIndex(), 6);

  Result<FileQueue::Synced> synced = q.SyncAppends();
  ASSERT_TRUE(synced) << synced.error().Text();
  EXPECT_EQ(synced->head, 6);
  EXPECT_TRUE(synced->wrote);

  fs::remove(file("data", 2));
  Result<int64_t> again = q.EnqueueBatch(views);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, 6);
  synced = q.SyncAppends();
  ASSERT_TRUE(synced) << synced.error().Text();
  EXPECT_EQ(synced->head, 14);
  synced = q.SyncAppends();
  ASSERT_TRUE(synced);
  EXPECT_FALSE(synced->wrote);
}

}  // namespace
}  // namespace kestrel::pagequeue
