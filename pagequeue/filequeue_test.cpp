// File queue: on-disk format, order, restarts, page switching, collection
// and the operations around them.
#include "pagequeue/filequeue.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "pagequeue/testutil.h"

namespace kestrel::pagequeue {
namespace {

namespace fs = std::filesystem;
using testing::BigEndian;
using testing::ReadFile;
using testing::SmallPages;
using testing::TempDir;
using testing::WriteFile;

class FileQueueTest : public ::testing::Test {
 protected:
  std::string queueDir() const { return dir_.path() + "/q"; }
  std::string file(const std::string& sub, int64_t page) const {
    return queueDir() + "/" + sub + "/page-" + std::to_string(page) + ".dat";
  }

  void open(FileQueue& q, Options o = SmallPages()) { ASSERT_FALSE(q.Open(dir_.path(), "q", o)); }

  static int64_t enqueue(FileQueue& q, const std::string& item) {
    Result<int64_t> r = q.Enqueue(item);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : -1;
  }

  static QueueItem dequeue(FileQueue& q) {
    Result<QueueItem> r = q.Dequeue();
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : QueueItem{};
  }

  // The index item of `index`, read from the index page file directly.
  struct Located {
    int64_t page, offset, length, time;
    bool reservedZero;
  };
  Located locate(int64_t index, int64_t perPageLog2 = 2) const {
    const auto bytes = ReadFile(file("index", index >> perPageLog2));
    const size_t at = static_cast<size_t>((index & ((1 << perPageLog2) - 1)) * 32);
    bool zero = true;
    for (size_t i = at + 24; i < at + 32; ++i) zero = zero && bytes.at(i) == 0;
    return {BigEndian(bytes, at, 8), BigEndian(bytes, at + 8, 4), BigEndian(bytes, at + 12, 4),
            BigEndian(bytes, at + 16, 8), zero};
  }

  TempDir dir_;
};

TEST_F(FileQueueTest, ANewQueueHasItsDirectoriesAndZeroPages) {
  FileQueue q;
  open(q);
  for (const char* sub : {"index", "data", "meta_data", "front_index"}) {
    EXPECT_TRUE(fs::is_directory(queueDir() + "/" + sub)) << sub;
  }
  EXPECT_EQ(ReadFile(file("meta_data", 0)), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(ReadFile(file("front_index", 0)), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(q.Size(), 0);
  EXPECT_TRUE(q.IsEmpty());
  QueueItem none = dequeue(q);
  EXPECT_EQ(none.Index, -1);
  EXPECT_EQ(none.Data, "");
  EXPECT_EQ(q.ItemsPerPage(), 4);
  EXPECT_EQ(q.IndexPageSize(), 128);
}

// The bytes on disk, read back by the little reader above, tell the whole
// queue: counters, index items (place, length, time, reserved zeros) and the
// item bytes themselves.
TEST_F(FileQueueTest, OnDiskFormatReadsBackIndependently) {
  const std::vector<std::string> items = {"alpha", std::string(60, 'b'), "c", std::string(50, 'd'),
                                          "eeee", "ffffff"};
  const int64_t before = ::time(nullptr);
  {
    FileQueue q;
    open(q);
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(enqueue(q, items[i]), int64_t(i));
    EXPECT_EQ(dequeue(q).Data, "alpha");
    ASSERT_FALSE(q.Close());
  }
  const int64_t after = ::time(nullptr);

  const auto meta = ReadFile(file("meta_data", 0));
  ASSERT_EQ(meta.size(), 16u);
  EXPECT_EQ(BigEndian(meta, 0, 8), 6);  // head
  EXPECT_EQ(BigEndian(meta, 8, 8), 0);  // tail
  EXPECT_EQ(BigEndian(ReadFile(file("front_index", 0)), 0, 8), 1);
  EXPECT_EQ(fs::file_size(file("index", 0)), 128u);
  EXPECT_EQ(fs::file_size(file("data", 0)), 100u);

  // alpha(5)+b(60)+c(1) fill page 0 to 66; d(50) goes to page 1, then eeee
  // and ffffff follow it.
  const Located want[] = {{0, 0, 5, 0, true},  {0, 5, 60, 0, true},  {0, 65, 1, 0, true},
                          {1, 0, 50, 0, true}, {1, 50, 4, 0, true}, {1, 54, 6, 0, true}};
  for (size_t i = 0; i < items.size(); ++i) {
    const Located got = locate(static_cast<int64_t>(i));
    EXPECT_EQ(got.page, want[i].page) << i;
    EXPECT_EQ(got.offset, want[i].offset) << i;
    EXPECT_EQ(got.length, want[i].length) << i;
    EXPECT_GE(got.time, before);
    EXPECT_LE(got.time, after);
    EXPECT_TRUE(got.reservedZero) << i;
    const auto data = ReadFile(file("data", got.page));
    EXPECT_EQ(std::string(data.begin() + got.offset, data.begin() + got.offset + got.length),
              items[i]);
  }
}

TEST_F(FileQueueTest, ItemsComeOutInOrderAndTheFrontIsStored) {
  FileQueue q;
  open(q);
  EXPECT_EQ(enqueue(q, "A"), 0);
  EXPECT_EQ(enqueue(q, "B"), 1);
  EXPECT_EQ(enqueue(q, "C"), 2);
  EXPECT_EQ(q.Size(), 3);
  for (int64_t i = 0; i < 3; ++i) {
    QueueItem item = dequeue(q);
    EXPECT_EQ(item.Index, i);
    EXPECT_EQ(item.Data, std::string(1, char('A' + i)));
  }
  EXPECT_EQ(dequeue(q).Index, -1);
  EXPECT_EQ(BigEndian(ReadFile(file("front_index", 0)), 0, 8), 3);
}

TEST_F(FileQueueTest, ReopenWithItemsWaiting) {
  {
    FileQueue q;
    open(q);
    enqueue(q, "A");
    enqueue(q, "BB");
    enqueue(q, "CCC");
    EXPECT_EQ(dequeue(q).Data, "A");
  }  // the destructor closes
  FileQueue q;
  open(q);
  EXPECT_EQ(q.Size(), 2);
  EXPECT_EQ(enqueue(q, "DDDD"), 3);
  // Right after CCC's bytes (1 + 2 + 3).
  EXPECT_EQ(locate(3).page, 0);
  EXPECT_EQ(locate(3).offset, 6);
  EXPECT_EQ(dequeue(q).Data, "BB");
  EXPECT_EQ(dequeue(q).Data, "CCC");
  QueueItem d = dequeue(q);
  EXPECT_EQ(d.Index, 3);
  EXPECT_EQ(d.Data, "DDDD");
}

// With nothing waiting, appends still continue after the newest item, in its
// page, with the next index.
TEST_F(FileQueueTest, ReopenWithNothingWaiting) {
  {
    FileQueue q;
    open(q);
    enqueue(q, std::string(70, 'x'));
    enqueue(q, std::string(50, 'y'));  // page 1
    dequeue(q);
    dequeue(q);
  }
  FileQueue q;
  open(q);
  EXPECT_EQ(q.Size(), 0);
  EXPECT_EQ(enqueue(q, "zz"), 2);
  EXPECT_EQ(locate(2).page, 1);
  EXPECT_EQ(locate(2).offset, 50);
  QueueItem z = dequeue(q);
  EXPECT_EQ(z.Index, 2);
  EXPECT_EQ(z.Data, "zz");
}

// What an append cut short leaves behind (its bytes, even its index item,
// but not the head counter) is invisible after a restart and overwritten by
// the next append.
TEST_F(FileQueueTest, ACutAppendLeavesNoTrace) {
  {
    FileQueue q;
    open(q);
    enqueue(q, "one");
    enqueue(q, "two");
  }
  std::vector<uint8_t> data = ReadFile(file("data", 0));
  std::fill(data.begin() + 6, data.begin() + 20, 'X');
  WriteFile(file("data", 0), data);
  std::vector<uint8_t> index = ReadFile(file("index", 0));
  const uint8_t cut[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 14};
  std::copy(std::begin(cut), std::end(cut), index.begin() + 2 * 32);
  WriteFile(file("index", 0), index);

  FileQueue q;
  open(q);
  EXPECT_EQ(q.Size(), 2);
  EXPECT_EQ(enqueue(q, "three"), 2);
  EXPECT_EQ(locate(2).offset, 6);
  EXPECT_EQ(locate(2).length, 5);
  EXPECT_EQ(dequeue(q).Data, "one");
  EXPECT_EQ(dequeue(q).Data, "two");
  EXPECT_EQ(dequeue(q).Data, "three");
  EXPECT_EQ(dequeue(q).Index, -1);
}

TEST_F(FileQueueTest, DataPageSwitchesAtTheExactBoundary) {
  FileQueue q;
  open(q);
  enqueue(q, std::string(60, 'a'));
  enqueue(q, std::string(40, 'b'));  // ends exactly at byte 100: stays
  enqueue(q, std::string(99, 'c'));  // next page
  enqueue(q, std::string(2, 'd'));   // 99 + 2 > 100: next page again
  enqueue(q, std::string(98, 'e'));  // 2 + 98 = 100: stays
  const int64_t pages[] = {0, 0, 1, 2, 2};
  const int64_t offsets[] = {0, 60, 0, 0, 2};
  for (int64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(locate(i).page, pages[i]) << i;
    EXPECT_EQ(locate(i).offset, offsets[i]) << i;
  }
  for (const char c : std::string("abcde")) EXPECT_EQ(dequeue(q).Data.at(0), c);
}

TEST_F(FileQueueTest, IndexPagesHoldAPowerOfTwoItems) {
  FileQueue q;
  open(q);
  for (int i = 0; i < 5; ++i) enqueue(q, "i" + std::to_string(i));
  EXPECT_TRUE(fs::exists(file("index", 1)));
  // Item 4 is the first of index page 1, at byte 0.
  const auto page1 = ReadFile(file("index", 1));
  EXPECT_EQ(BigEndian(page1, 12, 4), 2);  // its length
  EXPECT_EQ(BigEndian(page1, 8, 4), 8);   // after four 2-byte items
}

TEST_F(FileQueueTest, EmptyAndOversizedItemsAreRefused) {
  FileQueue q;
  open(q);
  Result<int64_t> empty = q.Enqueue("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "enqueue data can not be null");
  Result<int64_t> big = q.Enqueue(std::string(101, 'x'));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("too large"), std::string::npos);
  EXPECT_EQ(q.HeadIndex(), 0);
  EXPECT_EQ(enqueue(q, std::string(100, 'x')), 0);  // a whole page is fine
}

TEST_F(FileQueueTest, OpenArgumentChecks) {
  FileQueue q;
  EXPECT_EQ(q.Open("", "q").Text(), "parameter 'dir' can not be blank");
  EXPECT_EQ(q.Open(dir_.path(), "").Text(), "parameter 'queueName' can not be blank");
  open(q);
  EXPECT_EQ(q.Open(dir_.path(), "q").Text(), "FileQueue already opened");

  Options bad = SmallPages();
  bad.IndexItemsPerPage = 64;
  FileQueue other;
  EXPECT_NE(other.Open(dir_.path(), "other", bad).Text().find("invalid IndexItemsPerPage"),
            std::string::npos);
  FileQueue third;
  bad = SmallPages();
  bad.DataPageSize = 0;
  EXPECT_NE(third.Open(dir_.path(), "third", bad).Text().find("invalid DataPageSize"),
            std::string::npos);
}

TEST_F(FileQueueTest, GcWithNothingTakenDoesNothing) {
  FileQueue q;
  open(q);
  enqueue(q, std::string(90, 'a'));
  enqueue(q, std::string(90, 'b'));
  ASSERT_FALSE(q.Gc());
  EXPECT_EQ(q.TailIndex(), 0);
  EXPECT_TRUE(fs::exists(file("data", 0)));
}

// 12 items of 40 bytes: two per data page (pages 0-5), four per index page
// (pages 0-2). The last taken item (index 6) lies in data page 3 and index
// page 1.
TEST_F(FileQueueTest, GcDeletesThePagesBeforeTheLastTakenItem) {
  FileQueue q;
  open(q);
  for (int i = 0; i < 12; ++i) enqueue(q, std::string(40, char('a' + i)));
  for (int i = 0; i < 7; ++i) dequeue(q);
  ASSERT_FALSE(q.Gc());
  EXPECT_EQ(q.TailIndex(), 6);
  for (int p = 0; p < 3; ++p) EXPECT_FALSE(fs::exists(file("data", p))) << p;
  for (int p = 3; p < 6; ++p) EXPECT_TRUE(fs::exists(file("data", p))) << p;
  EXPECT_FALSE(fs::exists(file("index", 0)));
  EXPECT_TRUE(fs::exists(file("index", 1)));
  EXPECT_TRUE(fs::exists(file("index", 2)));
  // What waits is untouched.
  for (int i = 7; i < 12; ++i) EXPECT_EQ(dequeue(q).Data, std::string(40, char('a' + i)));
}

TEST_F(FileQueueTest, GcDeletesPagesLeftByAnEarlierRun) {
  {
    FileQueue q;
    open(q);
    for (int i = 0; i < 8; ++i) enqueue(q, std::string(40, 'x'));
    for (int i = 0; i < 6; ++i) dequeue(q);
  }
  // Stale files that this run never opens, some below and some above the bound.
  WriteFile(file("data", 1) + ".bak", {1});
  const std::string stray = queueDir() + "/data/old-0.dat";
  WriteFile(stray, {1});

  FileQueue q;
  open(q);
  ASSERT_FALSE(q.Gc());  // last taken: index 5, data page 2, index page 1
  EXPECT_FALSE(fs::exists(file("data", 0)));
  EXPECT_FALSE(fs::exists(file("data", 1)));
  EXPECT_TRUE(fs::exists(file("data", 2)));
  EXPECT_TRUE(fs::exists(file("data", 3)));
  EXPECT_FALSE(fs::exists(file("index", 0)));
  EXPECT_TRUE(fs::exists(file("data", 1) + ".bak"));  // not a page file
  EXPECT_TRUE(fs::exists(stray));
  EXPECT_EQ(dequeue(q).Index, 6);
  EXPECT_EQ(dequeue(q).Index, 7);
}

// The newest item's pages survive Gc, so a restart after a full drain and a
// collection places new items after it, and a later Gc leaves them alone.
TEST_F(FileQueueTest, RestartAfterGcKeepsNewItems) {
  {
    FileQueue q;
    open(q);
    for (int i = 0; i < 8; ++i) enqueue(q, std::string(40, char('a' + i)));  // data pages 0-3
    for (int i = 0; i < 8; ++i) dequeue(q);
    ASSERT_FALSE(q.Gc());
    EXPECT_EQ(q.TailIndex(), 7);
  }
  FileQueue q;
  open(q);
  EXPECT_EQ(enqueue(q, "new"), 8);
  EXPECT_EQ(locate(8).page, 3);
  ASSERT_FALSE(q.Gc());  // last taken is still item 7, in page 3
  QueueItem item = dequeue(q);
  EXPECT_EQ(item.Index, 8);
  EXPECT_EQ(item.Data, "new");
  ASSERT_FALSE(q.Gc());
  EXPECT_EQ(q.TailIndex(), 8);

  ASSERT_FALSE(q.Close());
  FileQueue again;
  open(again);
  EXPECT_EQ(again.Size(), 0);
  EXPECT_EQ(enqueue(again, "later"), 9);
  EXPECT_EQ(dequeue(again).Data, "later");
}

TEST_F(FileQueueTest, PeekOperationsLeaveItemsInPlace) {
  FileQueue q;
  open(q);
  EXPECT_EQ(q.Peek()->Index, -1);
  EXPECT_TRUE(q.PeekAll()->empty());
  for (int i = 0; i < 25; ++i) enqueue(q, "item" + std::to_string(i));
  dequeue(q);

  Result<QueueItem> front = q.Peek();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->Index, 1);
  EXPECT_EQ(front->Data, "item1");

  Result<std::vector<QueueItem>> all = q.PeekAll();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 24u);
  EXPECT_EQ(all->back().Index, 24);
  EXPECT_EQ(all->back().Data, "item24");

  struct Case {
    uint64_t page, size;
    size_t count;
    int64_t first;
  };
  const Case cases[] = {
      {0, 0, 10, 1},   // page 1 of 10
      {3, 0, 4, 21},   // items 21-24
      {2, 7, 7, 8},    // items 8-14
      {4, 8, 0, -1},   // past the end
      {9, 10, 0, -1},  // far past the end
      {UINT64_MAX, UINT64_MAX, 0, -1},
  };
  for (const Case& c : cases) {
    Result<std::vector<QueueItem>> page = q.PeekPagination(c.page, c.size);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), c.count) << c.page << "/" << c.size;
    if (c.count > 0) {
      EXPECT_EQ(page->front().Index, c.first);
    }
  }
  EXPECT_EQ(q.Size(), 24);

  ASSERT_FALSE(q.Skip(3));
  EXPECT_EQ(dequeue(q).Index, 4);
  ASSERT_FALSE(q.Skip(100));
  EXPECT_EQ(q.Size(), 0);
  EXPECT_EQ(q.FrontIndex(), 25);
}

TEST_F(FileQueueTest, StatusDescribesCountersAndPages) {
  FileQueue q;
  open(q);
  for (int i = 0; i < 6; ++i) enqueue(q, std::string(40, 'x'));  // data 0-2, index 0-1
  for (int i = 0; i < 3; ++i) dequeue(q);
  QueueFilesStatus s = q.Status();
  EXPECT_EQ(s.FrontIndex, 3);
  EXPECT_EQ(s.HeadIndex, 6);
  EXPECT_EQ(s.HeadDataPageIndex, 2);
  EXPECT_EQ(s.HeadDataItemOffset, 80);
  ASSERT_EQ(s.DataFileList.size(), 3u);
  EXPECT_EQ(s.DataFileList[0].FileIndex, 2);
  EXPECT_EQ(s.DataFileList[2].Path, file("data", 0));
  EXPECT_EQ(s.DataFileList[2].Size, 100);
  EXPECT_TRUE(s.DataFileList[2].CanGC);   // page 0 lies before item 3's page 1
  EXPECT_FALSE(s.DataFileList[1].CanGC);
  ASSERT_EQ(s.IndexFileList.size(), 2u);
  EXPECT_FALSE(s.IndexFileList[1].CanGC);  // item 3 is in index page 0
  EXPECT_EQ(s.MetaFileInfo.Size, 16);
  EXPECT_EQ(s.FrontFileInfo.Size, 8);
}

TEST_F(FileQueueTest, SubscriptionDeliversInOrderAndStops) {
  FileQueue q;
  EXPECT_EQ(q.Subscribe([](int64_t, std::string, Error) {}).Text(),
            "Subscriber method only support after queue opened");
  open(q);
  enqueue(q, "before");

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int64_t, std::string>> got;
  ASSERT_FALSE(q.Subscribe([&](int64_t index, std::string item, Error err) {
    EXPECT_FALSE(err);
    std::lock_guard guard(mu);
    got.emplace_back(index, std::move(item));
    cv.notify_all();
  }));
  EXPECT_EQ(q.Subscribe([](int64_t, std::string, Error) {}).Text(),
            "Subscriber alread set, can not repeat set");
  enqueue(q, "after");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() == 2; }));
    EXPECT_EQ(got[0], (std::pair<int64_t, std::string>{0, "before"}));
    EXPECT_EQ(got[1], (std::pair<int64_t, std::string>{1, "after"}));
  }

  q.FreeSubscribe();
  // The loop ends; nothing further is taken. A new subscription takes over.
  std::promise<int64_t> next;
  for (int i = 0; i < 50 && q.Waiting() == 0; ++i) {
    enqueue(q, "unseen");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int64_t waiting = q.Waiting();
  EXPECT_GT(waiting, 0);
  ASSERT_FALSE(q.Subscribe([&, n = 0](int64_t index, std::string, Error) mutable {
    if (++n == 1) next.set_value(index);
  }));
  auto f = next.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), q.HeadIndex() - waiting);
  ASSERT_FALSE(q.Close());
}

TEST_F(FileQueueTest, EnqueueAsyncReportsTheIndex) {
  FileQueue q;
  open(q);
  std::promise<std::pair<int64_t, bool>> done;
  q.EnqueueAsync("async", [&](int64_t index, Error err) { done.set_value({index, bool(err)}); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), (std::pair<int64_t, bool>{0, false}));
  EXPECT_EQ(dequeue(q).Data, "async");
}

TEST_F(FileQueueTest, AutomaticCollectionDeletesConsumedPages) {
  Options o = SmallPages();
  o.AutoGCBySeconds = 1;
  FileQueue q;
  open(q, o);
  for (int i = 0; i < 6; ++i) enqueue(q, std::string(60, 'x'));
  for (int i = 0; i < 5; ++i) dequeue(q);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A collection deletes the pages one after another: wait for the last one.
  while (fs::exists(file("data", 3)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int p = 0; p < 4; ++p) EXPECT_FALSE(fs::exists(file("data", p))) << p;
  EXPECT_TRUE(fs::exists(file("data", 4)));
  ASSERT_FALSE(q.Close());  // stops the task
}

TEST_F(FileQueueTest, OperationsOnAClosedQueueFailCleanly) {
  FileQueue q;
  open(q);
  enqueue(q, "a");
  ASSERT_FALSE(q.Close());
  ASSERT_FALSE(q.Close());
  EXPECT_FALSE(q.Enqueue("b"));
  EXPECT_FALSE(q.Dequeue());
  EXPECT_TRUE(q.Gc());
  EXPECT_TRUE(q.Subscribe([](int64_t, std::string, Error) {}));
}

}  // namespace
}  // namespace kestrel::pagequeue
