// File queue over damaged files: every fault is reported as an error by Open
// or, item by item, by the take that meets it, never as a crash or a read out
// of bounds; newest items that are not whole (what a machine failure leaves)
// are dropped by Open.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "pagequeue/filequeue.h"
#include "pagequeue/testutil.h"

namespace kestrel::pagequeue {
namespace {

namespace fs = std::filesystem;
using testing::PaddedItem;
using testing::ReadFile;
using testing::SmallPages;
using testing::Taken;
using testing::TempDir;
using testing::WriteFile;

// Six 30-byte items "item-N....": three per 100-byte data page (pages 0 and
// 1), four per index page (pages 0 and 1).
constexpr int kItems = 6;

std::string pageFile(const std::string& q, const std::string& sub, int page) {
  return q + "/" + sub + "/page-" + std::to_string(page) + ".dat";
}

// Overwrites bytes of a file in place.
void patch(const std::string& path, size_t at, const std::vector<uint8_t>& bytes) {
  auto content = ReadFile(path);
  ASSERT_LE(at + bytes.size(), content.size());
  std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(at));
  WriteFile(path, content);
}

void truncateTo(const std::string& path, uintmax_t size) { fs::resize_file(path, size); }

const std::vector<uint8_t> kMinusOne(8, 0xFF);

struct Case {
  const char* name;
  std::function<void(const std::string& q)> damage;
  const char* openError;  // nullptr: Open succeeds
  // What each take gives: an item number, or -1 for an error.
  std::vector<int> takes;
  const char* takeError = "";  // in the text of the first failed take
  int64_t dropped = 0;         // items of a torn tail that Open drops
};

// Item n lies in data page n / 3 at offset (n % 3) * 30, and its index item
// in index page n / 4 at byte (n % 4) * 32.
void zeroItemBytes(const std::string& q, int n) {
  patch(pageFile(q, "data", n / 3), (n % 3) * 30, std::vector<uint8_t>(30, 0));
}

std::vector<int> allItems() { return {0, 1, 2, 3, 4, 5}; }

const Case kCases[] = {
    {"NegativeHead",
     [](const std::string& q) { patch(pageFile(q, "meta_data", 0), 0, kMinusOne); },
     "assertion failed: head index can not be negetive number. value is -1",
     {}},
    {"NegativeTail",
     [](const std::string& q) { patch(pageFile(q, "meta_data", 0), 8, kMinusOne); },
     "assertion failed: tail index can not be negetive number. value is -1",
     {}},
    {"NegativeFront",
     [](const std::string& q) { patch(pageFile(q, "front_index", 0), 0, kMinusOne); },
     "assertion failed: front index can not be negetive number. value is -1",
     {}},
    {"MetaPageCut", [](const std::string& q) { truncateTo(pageFile(q, "meta_data", 0), 12); }, "is damaged", {}},
    // What a machine failure leaves when the head reached the disk and the
    // newest items did not, or only in part: they are dropped.
    {"NewestDataPageMissing",
     [](const std::string& q) { fs::remove(pageFile(q, "data", 1)); },
     nullptr,
     {0, 1, 2},
     "",
     3},
    {"NewestIndexPageEmptied",
     [](const std::string& q) { truncateTo(pageFile(q, "index", 1), 0); },
     nullptr,
     {0, 1, 2, 3},
     "",
     2},
    {"HeadBeyondTheIndex",
     [](const std::string& q) {
       patch(pageFile(q, "meta_data", 0), 0, {0, 0, 0, 0, 0, 0, 0, 9});
     },
     nullptr, allItems(), "", 3},
    // A head far past the index pages on disk: only the pages that exist
    // are read (reading through the missing ones would create each of them).
    {"HeadFarBeyondTheIndex",
     [](const std::string& q) {
       patch(pageFile(q, "meta_data", 0), 0, {0, 0, 1, 0, 0, 0, 0, 0});
     },
     nullptr, allItems(), "", (int64_t{1} << 40) - kItems},
    {"NewestItemBytesLost",
     [](const std::string& q) {
       zeroItemBytes(q, 5);
       zeroItemBytes(q, 4);
     },
     nullptr,
     {0, 1, 2, 3},
     "",
     2},
    // Below a whole item, a damaged one is found by its take.
    {"ItemBytesLostBelowAWholeOne",
     [](const std::string& q) { zeroItemBytes(q, 4); },
     nullptr,
     {0, 1, 2, 3, -1, 5},
     "damaged item 4: its 30 bytes in data page 1 do not match their check word"},
    {"ItemBytesChanged",
     [](const std::string& q) { patch(pageFile(q, "data", 0), 35, {'X'}); },
     nullptr,
     {0, -1, 2, 3, 4, 5},
     "do not match their check word"},
    // Index items written before check words: taken unchecked.
    {"NoCheckWords",
     [](const std::string& q) {
       for (int n = 0; n < kItems; ++n) {
         patch(pageFile(q, "index", n / 4), (n % 4) * 32 + 24, std::vector<uint8_t>(8, 0));
       }
     },
     nullptr, allItems()},
    {"OffsetBeyondThePage",
     [](const std::string& q) {
       patch(pageFile(q, "index", 0), 32 + 8, {0x7F, 0xFF, 0xFF, 0x00});
     },
     nullptr,
     {0, -1, 2, 3, 4, 5},
     "lie beyond the"},
    {"NegativeLength",
     [](const std::string& q) {
       patch(pageFile(q, "index", 0), 32 + 12, {0xFF, 0xFF, 0xFF, 0xF0});
     },
     nullptr,
     {0, -1, 2, 3, 4, 5},
     "damaged index item 1"},
    {"PageBeyondTheHead",
     [](const std::string& q) {
       patch(pageFile(q, "index", 0), 0, {0, 0, 0, 0, 0x10, 0, 0, 0});
     },
     nullptr,
     {-1, 1, 2, 3, 4, 5},
     "lies beyond the head's data page"},
    {"GarbageIndexPage",
     [](const std::string& q) { WriteFile(pageFile(q, "index", 0), std::vector<uint8_t>(128, 0xAB)); },
     nullptr,
     {-1, -1, -1, -1, 4, 5},
     "damaged index item 0"},
    {"DataPageCut",
     [](const std::string& q) { truncateTo(pageFile(q, "data", 0), 40); },
     nullptr,
     {-1, -1, -1, 3, 4, 5},
     "is damaged"},
    // The tail only bounds which indexes may be read; one ahead of the head
    // would make every item appended from the tail on unreadable.
    {"TailAheadOfTheHead",
     [](const std::string& q) {
       patch(pageFile(q, "meta_data", 0), 8, {0, 0, 0, 0, 0, 0, 0, 7});
     },
     nullptr, allItems()},
    {"UnfinishedFillOfTheNextPage",
     [](const std::string& q) { WriteFile(pageFile(q, "data", 2), std::vector<uint8_t>(10, 0)); }, nullptr, allItems()},
};

class DamagedQueueTest : public ::testing::TestWithParam<Case> {};

// A take meets the damage item by item: the unreadable items come with
// their error (and are taken all the same), the others with their bytes;
// and the queue goes on working past the damage.
TEST_P(DamagedQueueTest, FaultsAreReportedNotFatal) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string q = dir.Path() + "/q";
  {
    FileQueue queue;
    ASSERT_FALSE(queue.Open(dir.Path(), "q", SmallPages()));
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(queue.Enqueue(PaddedItem(i)));
  }
  c.damage(q);

  FileQueue queue;
  const Error err = queue.Open(dir.Path(), "q", SmallPages());
  if (c.openError != nullptr) {
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.openError), std::string::npos) << err.Text();
    return;
  }
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(queue.DroppedAtOpen(), c.dropped);
  EXPECT_EQ(queue.HeadIndex(), static_cast<int64_t>(c.takes.size()));

  std::vector<int> takes;
  std::string firstError;
  const int64_t n = queue.TakeBatch(100, [&](int64_t index, std::string_view bytes, const Error& readErr) {
    EXPECT_EQ(index, static_cast<int64_t>(takes.size()));
    if (readErr) {
      EXPECT_TRUE(bytes.empty());
      if (firstError.empty()) firstError = readErr.Text();
      takes.push_back(-1);
    } else {
      takes.push_back(std::stoi(std::string(bytes.substr(5))));
      EXPECT_EQ(bytes, PaddedItem(takes.back()));
    }
  });
  for (int64_t i = 0; i < n; ++i) queue.Settle(i);
  EXPECT_EQ(n, static_cast<int64_t>(c.takes.size()));
  EXPECT_EQ(takes, c.takes);
  EXPECT_NE(firstError.find(c.takeError), std::string::npos) << firstError;
  EXPECT_EQ(queue.FrontIndex(), queue.HeadIndex());

  Result<int64_t> next = queue.Enqueue("after");
  ASSERT_TRUE(next) << next.error().Text();
  const Taken after = testing::TakeAndSettle(queue);
  EXPECT_FALSE(after.err) << after.err.Text();
  EXPECT_EQ(after.data, "after");
  EXPECT_FALSE(queue.Gc());
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedQueueTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// After a machine failure the front page may be newer than the meta page.
// The front moves back to the head, so that new items are not hidden behind
// it, and the queue opens again afterwards.
TEST(FrontPageTest, FrontAheadOfHeadMovesBackToTheHead) {
  TempDir dir;
  {
    FileQueue queue;
    ASSERT_FALSE(queue.Open(dir.Path(), "q", SmallPages()));
    ASSERT_TRUE(queue.Enqueue("a"));
  }
  patch(pageFile(dir.Path() + "/q", "front_index", 0), 0, {0, 0, 0, 0, 0, 0, 0, 3});
  for (int run = 0; run < 2; ++run) {
    FileQueue queue;
    ASSERT_FALSE(queue.Open(dir.Path(), "q", SmallPages()));
    EXPECT_EQ(queue.FrontIndex(), 1 + run);
    EXPECT_EQ(queue.Size(), 0);
    Result<int64_t> index = queue.Enqueue("b");
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, 1 + run);
    EXPECT_EQ(testing::TakeAndSettle(queue).data, "b");
  }
}

}  // namespace
}  // namespace kestrel::pagequeue
