// A queue with a sync log (Options::SyncLogSize): what Open writes back
// from the log when the page files lost the items a sync covered.
//
// A machine failure is played with copies of the files: the queue
// directory as it was before the appends (the page files the disk held,
// none of the appends written back) with the log file as it was after the
// sync (written with O_DSYNC: on the disk when the sync returned).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pagequeue/filequeue.h"
#include "pagequeue/testutil.h"

namespace kestrel::pagequeue {
namespace {

namespace fs = std::filesystem;
using testing::PaddedItem;
using testing::ReadFile;
using testing::SmallPages;
using testing::Taken;
using testing::TakeUpTo;
using testing::TempDir;
using testing::WriteFile;

Options logged() {
  Options o = SmallPages();
  o.SyncedFront = true;
  o.SyncLogSize = 64 << 10;
  return o;
}

// Started again under a policy without a log: the flushes sync the page
// files, or nothing is synced.
Options pagesSynced() {
  Options o = logged();
  o.SyncLogSize = 0;
  return o;
}
Options unsynced() { return SmallPages(); }

std::vector<std::string> dataOf(const std::vector<Taken>& taken) {
  std::vector<std::string> out;
  for (const Taken& t : taken) {
    EXPECT_FALSE(t.err) << t.err.Text();
    out.push_back(t.data);
  }
  return out;
}

std::vector<std::string> items(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(PaddedItem(i));
  return out;
}

class SyncLogQueueTest : public ::testing::Test {
 protected:
  std::string queue() const { return dir_.Path() + "/q"; }
  std::string saved() const { return dir_.Path() + "/saved"; }

  TempDir dir_;
};

TEST_F(SyncLogQueueTest, OpenWritesBackWhatThePageFilesLost) {
  struct Case {
    const char* name;
    bool pagesWrittenBack;  // the page files as the appends left them, not as before
    bool headWrittenBack;   // the meta page, with the head past every append, reached the disk
    int damaged;            // an item whose bytes are zeros on disk (-1: none)
    bool tornRecord;        // the log's record did not reach the disk whole
    int settled;            // items taken and settled after the sync, and the front synced
    int64_t restored, dropped, head;
    std::vector<std::string> want;
    Options restart = logged();  // the options of the start after the failure
  };
  // Items 0-4 are synced through the log; 5 and 6 are appended after.
  const std::vector<Case> cases = {
      {"nothing written back", false, false, -1, false, 0, 5, 0, 5, items(0, 5)},
      {"only the head written back", false, true, -1, false, 0, 5, 2, 5, items(0, 5)},
      {"all written back but an item below the newest", true, true, 2, false, 0, 1, 0, 7, items(0, 7)},
      {"all written back", true, true, -1, false, 0, 0, 0, 7, items(0, 7)},
      {"the front synced past the head on disk", false, false, -1, false, 3, 5, 0, 5, items(3, 5)},
      {"the record torn", false, false, -1, true, 0, 0, 0, 0, {}},
      // A log left by a run under another policy is written back, then removed.
      {"started again with page syncs", false, true, -1, false, 0, 5, 2, 5, items(0, 5), pagesSynced()},
      {"started again without syncs", false, false, -1, false, 0, 5, 0, 5, items(0, 5), unsynced()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(queue());
    fs::remove_all(saved());
    std::vector<uint8_t> log;
    std::vector<uint8_t> meta;
    {
      FileQueue q;
      ASSERT_FALSE(q.Open(dir_.Path(), "q", logged()));
      fs::copy(queue(), saved(), fs::copy_options::recursive);
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Enqueue(PaddedItem(i)));
      Result<FileQueue::Synced> synced = q.SyncAppends();
      ASSERT_TRUE(synced) << synced.error().Text();
      EXPECT_EQ(synced->head, 5);
      log = ReadFile(queue() + "/sync_log.dat");
      if (c.settled > 0) {
        for (const Taken& t : TakeUpTo(q, c.settled)) q.Settle(t.index);
        ASSERT_TRUE(q.SyncAppends());  // reads the front for SyncFront
        ASSERT_TRUE(q.SyncFront());
        fs::copy_file(queue() + "/front_index/page-0.dat", saved() + "/front_index/page-0.dat",
                      fs::copy_options::overwrite_existing);
      }
      for (int i = 5; i < 7; ++i) ASSERT_TRUE(q.Enqueue(PaddedItem(i)));
      meta = ReadFile(queue() + "/meta_data/page-0.dat");
      if (c.pagesWrittenBack) {
        fs::remove_all(saved());
        fs::copy(queue(), saved(), fs::copy_options::recursive);
      }
    }
    // The machine failed: the disk holds the saved page files and the log.
    fs::remove_all(queue());
    fs::copy(saved(), queue(), fs::copy_options::recursive);
    if (c.tornRecord) log.at(40) ^= 1;
    WriteFile(queue() + "/sync_log.dat", log);
    if (c.headWrittenBack) WriteFile(queue() + "/meta_data/page-0.dat", meta);
    if (c.damaged >= 0) {  // three 30-byte items to a 100-byte data page
      const std::string page = queue() + "/data/page-" + std::to_string(c.damaged / 3) + ".dat";
      std::vector<uint8_t> bytes = ReadFile(page);
      std::fill_n(bytes.begin() + 30 * (c.damaged % 3), 30, 0);
      WriteFile(page, bytes);
    }

    FileQueue q;
    ASSERT_FALSE(q.Open(dir_.Path(), "q", c.restart));
    EXPECT_EQ(fs::exists(queue() + "/sync_log.dat"), c.restart.SyncLogSize > 0);
    EXPECT_EQ(q.RestoredAtOpen(), c.restored);
    EXPECT_EQ(q.DroppedAtOpen(), c.dropped);
    EXPECT_EQ(q.HeadIndex(), c.head);
    // Appends go on after the items written back, and a take reads them all.
    ASSERT_TRUE(q.Enqueue("after"));
    std::vector<std::string> want = c.want;
    want.push_back("after");
    EXPECT_EQ(dataOf(TakeUpTo(q, 100)), want);
    q.Close();

    // Open synced what it wrote back: a later start finds it in the page
    // files, with nothing more to write back.
    FileQueue again;
    ASSERT_FALSE(again.Open(dir_.Path(), "q", c.restart));
    EXPECT_EQ(again.RestoredAtOpen(), 0);
    EXPECT_EQ(dataOf(TakeUpTo(again, 100)), want);
  }
}

// Flushes through a log with room for two records a lap: every third flush
// finds no room, syncs the page files instead and begins a new lap.
TEST_F(SyncLogQueueTest, AFullLapSyncsThePageFilesAndBeginsAgain) {
  Options o = logged();
  o.SyncLogSize = 8192;
  FileQueue q;
  ASSERT_FALSE(q.Open(dir_.Path(), "q", o));
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(q.Enqueue(PaddedItem(i)));
    Result<FileQueue::Synced> synced = q.SyncAppends();
    ASSERT_TRUE(synced) << synced.error().Text();
    EXPECT_TRUE(synced->wrote);
  }
  // Records of items 0, 1 | page sync at 2 | 3, 4 | page sync at 5 | 6: the
  // last lap's record of item 6 overwrote the first block, and the second
  // still holds the lap before's record of item 4.
  std::vector<uint8_t> log = ReadFile(queue() + "/sync_log.dat");
  EXPECT_EQ(testing::BigEndian(log, 16, 8), 6);                                        // the first block's first index
  EXPECT_EQ(testing::BigEndian(log, 4096 + 16, 8), 4);                                 // the second block's
  EXPECT_EQ(testing::BigEndian(log, 8, 8), testing::BigEndian(log, 4096 + 8, 8) + 1);  // their laps
  EXPECT_EQ(dataOf(TakeUpTo(q, 100)), items(0, 7));
}

}  // namespace
}  // namespace kestrel::pagequeue
