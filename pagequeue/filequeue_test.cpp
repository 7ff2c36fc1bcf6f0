// File queue: on-disk format, order, restarts, page switching, collection
// and the operations around them.
#include "pagequeue/filequeue.h"

#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>

#include "pagequeue/testutil.h"

namespace kestrel::pagequeue {
namespace {

namespace fs = std::filesystem;
using testing::BigEndian;
using testing::ReadFile;
using testing::SmallPages;
using testing::Taken;
using testing::TempDir;
using testing::WriteFile;

class FileQueueTest : public ::testing::Test {
 protected:
  std::string queueDir() const { return dir_.Path() + "/q"; }
  std::string file(const std::string& sub, int64_t page) const {
    return queueDir() + "/" + sub + "/page-" + std::to_string(page) + ".dat";
  }

  void open(FileQueue& q, Options o = SmallPages()) { ASSERT_FALSE(q.Open(dir_.Path(), "q", o)); }

  static int64_t enqueue(FileQueue& q, const std::string& item) {
    Result<int64_t> r = q.Enqueue(item);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : -1;
  }

  // The next item, taken and settled at once.
  static Taken dequeue(FileQueue& q) {
    Taken t = testing::TakeAndSettle(q);
    EXPECT_FALSE(t.err) << t.err.Text();
    return t;
  }

  // The index item of `index`, read from the index page file directly.
  struct Located {
    int64_t page, offset, length, time;
    uint32_t check;
    std::string mark;
  };
  Located locate(int64_t index, int64_t perPageLog2 = 2) const {
    const auto bytes = ReadFile(file("index", index >> perPageLog2));
    const size_t at = static_cast<size_t>((index & ((1 << perPageLog2) - 1)) * 32);
    return {BigEndian(bytes, at, 8),
            BigEndian(bytes, at + 8, 4),
            BigEndian(bytes, at + 12, 4),
            BigEndian(bytes, at + 16, 8),
            static_cast<uint32_t>(BigEndian(bytes, at + 24, 4)),
            std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at + 28),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + 32))};
  }

  // CRC-32C one bit at a time, as the definition reads.
  static uint32_t crc32c(const std::string& s) {
    uint32_t crc = ~0u;
    for (unsigned char c : s) {
      crc ^= c;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
    }
    return ~crc;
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
  Taken none = dequeue(q);
  EXPECT_EQ(none.index, -1);
  EXPECT_EQ(none.data, "");
}

// The bytes on disk, read back by the little reader above, tell the whole
// queue: counters, index items (place, length, time, the check word of the
// bytes and its mark) and the item bytes themselves, the same whether the
// items came one by one or as batches.
TEST_F(FileQueueTest, OnDiskFormatReadsBackIndependently) {
  const std::vector<std::string> items = {"alpha", std::string(60, 'b'), "c", std::string(50, 'd'), "eeee", "ffffff"};
  // Each row: the sizes of the appends, a batch for more than one item.
  const std::vector<std::vector<size_t>> rows = {{1, 1, 1, 1, 1, 1}, {1, 5}, {6}};
  for (const std::vector<size_t>& appends : rows) {
    SCOPED_TRACE(::testing::PrintToString(appends));
    fs::remove_all(queueDir());
    const int64_t before = ::time(nullptr);
    {
      FileQueue q;
      open(q);
      size_t next = 0;
      for (size_t n : appends) {
        if (n == 1) {
          EXPECT_EQ(enqueue(q, items[next]), int64_t(next));
        } else {
          const auto from = items.begin() + static_cast<std::ptrdiff_t>(next);
          const std::vector<std::string_view> batch(from, from + static_cast<std::ptrdiff_t>(n));
          Result<int64_t> first = q.EnqueueBatch(batch);
          ASSERT_TRUE(first) << first.error().Text();
          EXPECT_EQ(*first, int64_t(next));
        }
        next += n;
      }
      EXPECT_EQ(dequeue(q).data, "alpha");
      q.Close();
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
    const Located want[] = {{0, 0, 5, 0, 0, ""},  {0, 5, 60, 0, 0, ""}, {0, 65, 1, 0, 0, ""},
                            {1, 0, 50, 0, 0, ""}, {1, 50, 4, 0, 0, ""}, {1, 54, 6, 0, 0, ""}};
    for (size_t i = 0; i < items.size(); ++i) {
      const Located got = locate(static_cast<int64_t>(i));
      EXPECT_EQ(got.page, want[i].page) << i;
      EXPECT_EQ(got.offset, want[i].offset) << i;
      EXPECT_EQ(got.length, want[i].length) << i;
      EXPECT_GE(got.time, before);
      EXPECT_LE(got.time, after);
      EXPECT_EQ(got.check, crc32c(items[i])) << i;
      EXPECT_EQ(got.mark, "C32C") << i;
      const auto data = ReadFile(file("data", got.page));
      EXPECT_EQ(std::string(data.begin() + got.offset, data.begin() + got.offset + got.length), items[i]);
    }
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
    Taken item = dequeue(q);
    EXPECT_EQ(item.index, i);
    EXPECT_EQ(item.data, std::string(1, char('A' + i)));
  }
  EXPECT_EQ(dequeue(q).index, -1);
  EXPECT_EQ(BigEndian(ReadFile(file("front_index", 0)), 0, 8), 3);
}

TEST_F(FileQueueTest, ReopenWithItemsWaiting) {
  {
    FileQueue q;
    open(q);
    enqueue(q, "A");
    enqueue(q, "BB");
    enqueue(q, "CCC");
    EXPECT_EQ(dequeue(q).data, "A");
  }  // the destructor closes
  FileQueue q;
  open(q);
  EXPECT_EQ(q.Size(), 2);
  EXPECT_EQ(enqueue(q, "DDDD"), 3);
  // Right after CCC's bytes (1 + 2 + 3).
  EXPECT_EQ(locate(3).page, 0);
  EXPECT_EQ(locate(3).offset, 6);
  EXPECT_EQ(dequeue(q).data, "BB");
  EXPECT_EQ(dequeue(q).data, "CCC");
  Taken d = dequeue(q);
  EXPECT_EQ(d.index, 3);
  EXPECT_EQ(d.data, "DDDD");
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
  Taken z = dequeue(q);
  EXPECT_EQ(z.index, 2);
  EXPECT_EQ(z.data, "zz");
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
  EXPECT_EQ(dequeue(q).data, "one");
  EXPECT_EQ(dequeue(q).data, "two");
  EXPECT_EQ(dequeue(q).data, "three");
  EXPECT_EQ(dequeue(q).index, -1);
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
  for (const char c : std::string("abcde")) EXPECT_EQ(dequeue(q).data.at(0), c);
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

TEST_F(FileQueueTest, ABatchTakesConsecutiveIndexesAcrossPages) {
  std::vector<std::string> items;
  for (int i = 0; i < 9; ++i) items.push_back(testing::PaddedItem(i));  // three to a data page
  const std::vector<std::string_view> views(items.begin(), items.end());
  {
    FileQueue q;
    open(q);
    enqueue(q, "first");
    Result<int64_t> first = q.EnqueueBatch(views);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(*first, 1);
    EXPECT_EQ(q.HeadIndex(), 10);
  }
  FileQueue q;
  open(q);
  // "first" and three items fill 95 bytes of data page 0; the index items
  // spread over three index pages of four.
  const int64_t pages[] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 2};
  for (int64_t i = 0; i < 10; ++i) EXPECT_EQ(locate(i).page, pages[i]) << i;
  EXPECT_EQ(dequeue(q).data, "first");
  for (const std::string& item : items) EXPECT_EQ(dequeue(q).data, item);
  EXPECT_EQ(dequeue(q).index, -1);
}

TEST_F(FileQueueTest, ABatchWithAnItemThatCanNeverFitWritesNothing) {
  FileQueue q;
  open(q);
  const std::string big(101, 'x');
  for (const std::vector<std::string_view>& batch :
       {std::vector<std::string_view>{"a", "", "c"}, std::vector<std::string_view>{"a", big}}) {
    EXPECT_FALSE(q.EnqueueBatch(batch));
    EXPECT_EQ(q.HeadIndex(), 0);
  }
  EXPECT_EQ(enqueue(q, "z"), 0);
  EXPECT_EQ(locate(0).offset, 0);  // nothing of the refused batches in the page
}

TEST_F(FileQueueTest, ABatchThatFailsMidwayKeepsTheItemsBeforeTheFailure) {
  FileQueue q;
  open(q);
  // Data page 2 cannot be made: a directory stands where its file goes.
  fs::create_directories(file("data", 2));
  std::vector<std::string> items;
  for (int i = 0; i < 8; ++i) items.push_back(testing::PaddedItem(i));
  const std::vector<std::string_view> views(items.begin(), items.end());
  Result<int64_t> r = q.EnqueueBatch(views);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("appended 6 of 8 items: ", 0), 0u) << r.error().Text();
  EXPECT_EQ(q.HeadIndex(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(dequeue(q).data, items[static_cast<size_t>(i)]);
  EXPECT_EQ(dequeue(q).index, -1);
}

TEST_F(FileQueueTest, OpenArgumentChecks) {
  FileQueue q;
  EXPECT_EQ(q.Open("", "q").Text(), "parameter 'dir' can not be blank");
  EXPECT_EQ(q.Open(dir_.Path(), "").Text(), "parameter 'queueName' can not be blank");
  open(q);
  EXPECT_EQ(q.Open(dir_.Path(), "q").Text(), "FileQueue already opened");

  Options bad = SmallPages();
  bad.IndexItemsPerPage = 64;
  FileQueue other;
  EXPECT_NE(other.Open(dir_.Path(), "other", bad).Text().find("invalid IndexItemsPerPage"), std::string::npos);
  FileQueue third;
  bad = SmallPages();
  bad.DataPageSize = 0;
  EXPECT_NE(third.Open(dir_.Path(), "third", bad).Text().find("invalid DataPageSize"), std::string::npos);
}

TEST_F(FileQueueTest, GcWithNothingTakenDoesNothing) {
  FileQueue q;
  open(q);
  enqueue(q, std::string(90, 'a'));
  enqueue(q, std::string(90, 'b'));
  ASSERT_FALSE(q.Gc());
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
  for (int p = 0; p < 3; ++p) EXPECT_FALSE(fs::exists(file("data", p))) << p;
  for (int p = 3; p < 6; ++p) EXPECT_TRUE(fs::exists(file("data", p))) << p;
  EXPECT_FALSE(fs::exists(file("index", 0)));
  EXPECT_TRUE(fs::exists(file("index", 1)));
  EXPECT_TRUE(fs::exists(file("index", 2)));
  // What waits is untouched, and the meta page receives the new tail (the
  // last taken item) with the next append.
  for (int i = 7; i < 12; ++i) EXPECT_EQ(dequeue(q).data, std::string(40, char('a' + i)));
  EXPECT_EQ(enqueue(q, "z"), 12);
  EXPECT_EQ(BigEndian(ReadFile(file("meta_data", 0)), 8, 8), 6);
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
  EXPECT_EQ(dequeue(q).index, 6);
  EXPECT_EQ(dequeue(q).index, 7);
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
  }
  FileQueue q;
  open(q);
  EXPECT_EQ(enqueue(q, "new"), 8);
  EXPECT_EQ(locate(8).page, 3);
  ASSERT_FALSE(q.Gc());  // last taken is still item 7, in page 3
  Taken item = dequeue(q);
  EXPECT_EQ(item.index, 8);
  EXPECT_EQ(item.data, "new");
  ASSERT_FALSE(q.Gc());

  q.Close();
  FileQueue again;
  open(again);
  EXPECT_EQ(again.Size(), 0);
  EXPECT_EQ(enqueue(again, "later"), 9);
  EXPECT_EQ(dequeue(again).data, "later");
}

TEST_F(FileQueueTest, OperationsOnAClosedQueueFailCleanly) {
  FileQueue q;
  open(q);
  enqueue(q, "a");
  q.Close();
  q.Close();
  EXPECT_FALSE(q.Enqueue("b"));
  EXPECT_EQ(q.TakeBatch(10, [](int64_t, std::string_view, const Error&) { FAIL(); }), 0);
  EXPECT_TRUE(q.Gc());
}

}  // namespace
}  // namespace kestrel::pagequeue
