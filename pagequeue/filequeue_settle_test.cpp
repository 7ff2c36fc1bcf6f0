// The settle rule: items taken for delivery stay in the queue until they are
// settled; the stored front (read back from the front page, as a restart
// reads it) is always the lowest index not yet settled; a restart delivers
// every unsettled item again; Gc keeps the pages of items still out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <random>
#include <set>

#include "pagequeue/filequeue.h"
#include "pagequeue/settlewindow.h"
#include "pagequeue/testutil.h"

namespace kestrel::pagequeue {
namespace {

namespace fs = std::filesystem;
using testing::BigEndian;
using testing::PaddedItem;
using testing::ReadFile;
using testing::SmallPages;
using testing::Taken;
using testing::TakeUpTo;
using testing::TempDir;

// Each step takes items or settles one; the front after it.
struct Step {
  int take;        // items to take (0: settle `settle` instead)
  int64_t settle;  // index to settle
  int64_t front;   // expected front
};

struct WindowCase {
  const char* name;
  std::vector<Step> steps;
};

const WindowCase kWindowCases[] = {
    {"InOrder", {{3, 0, 0}, {0, 0, 1}, {0, 1, 2}, {0, 2, 3}}},
    {"LaterSettlesWaitForTheFirst", {{3, 0, 0}, {0, 2, 0}, {0, 1, 0}, {0, 0, 3}}},
    {"TwiceAndNeverTakenChangeNothing", {{2, 0, 0}, {0, 1, 0}, {0, 1, 0}, {0, 5, 0}, {0, 0, 2}}},
    {"RunAcrossWordBoundaries", {{200, 0, 0}, {0, 63, 0}, {0, 64, 0}, {0, 199, 0}, {0, 0, 1}}},
};

// gtest finds a printer by this name. NOLINTNEXTLINE(readability-identifier-naming)
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class SettleWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(SettleWindowTest, FrontIsTheLowestUnsettled) {
  SettleWindow w;
  w.Reset(0);
  std::set<int64_t> settled;
  int64_t taken = 0;
  for (const Step& s : GetParam().steps) {
    if (s.take > 0) {
      for (int i = 0; i < s.take; ++i) EXPECT_EQ(w.Take(), taken++);
    } else {
      w.Settle(s.settle);
    }
    EXPECT_EQ(w.Front(), s.front);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SettleWindowTest, ::testing::ValuesIn(kWindowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One item that stays out while a hundred thousand later ones settle: the
// ring grows, keeps every bit, and the front jumps over all of them at once.
TEST(SettleWindowGrowth, AnOldItemOutHoldsTheFrontThroughGrowth) {
  SettleWindow w;
  w.Reset(7);
  const int64_t stuck = w.Take();
  std::mt19937 rng(1);
  std::vector<int64_t> later;
  for (int i = 0; i < 100'000; ++i) later.push_back(w.Take());
  std::shuffle(later.begin(), later.end(), rng);
  for (int64_t i : later) {
    EXPECT_FALSE(w.Settle(i));
  }
  EXPECT_EQ(w.Front(), stuck);
  EXPECT_TRUE(w.Settle(stuck));
  EXPECT_EQ(w.Front(), w.TakePosition());
  EXPECT_EQ(w.Out(), 0u);
}

// Indexes count modulo 2^63: after the largest value comes 0.
// A batch take larger than the ring grows it at once.
TEST(SettleWindowGrowth, ABatchLargerThanTheRingGrowsIt) {
  SettleWindow w;
  w.Reset(3);
  EXPECT_EQ(w.Take(10'000), 3);
  EXPECT_EQ(w.Take(), 10'003);
  for (int64_t i = 10'003; i > 3; --i) EXPECT_FALSE(w.Settle(i));
  EXPECT_TRUE(w.Settle(3));
  EXPECT_EQ(w.Front(), 10'004);
  EXPECT_EQ(w.Out(), 0u);
}

TEST(SettleWindowGrowth, IndexesWrapAfterTheLargestValue) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  SettleWindow w;
  w.Reset(kMax - 1);
  EXPECT_EQ(w.Take(), kMax - 1);
  EXPECT_EQ(w.Take(), kMax);
  EXPECT_EQ(w.Take(), 0);
  w.Settle(0);
  w.Settle(kMax);
  EXPECT_EQ(w.Front(), kMax - 1);
  w.Settle(kMax - 1);
  EXPECT_EQ(w.Front(), 1);
  EXPECT_EQ(w.Out(), 0u);
}

class FileQueueSettleTest : public ::testing::Test {
 protected:
  void open(FileQueue& q) { ASSERT_FALSE(q.Open(dir_.Path(), "q", SmallPages())); }
  // The front page as a restart reads it.
  int64_t storedFront() const { return BigEndian(ReadFile(dir_.Path() + "/q/front_index/page-0.dat"), 0, 8); }
  bool dataPage(int n) const { return fs::exists(dir_.Path() + "/q/data/page-" + std::to_string(n) + ".dat"); }
  TempDir dir_;
};

// Batches of any size (one included), across data and index pages, with
// appends between them and settles in no particular order: each item is
// handed out once, in index order; the stored front (read back from the
// front page) is always the lowest item still out; and what was out when
// the queue closed (as when the process dies) comes again after a restart:
// everything from the lowest unsettled item on, in index order.
TEST_F(FileQueueSettleTest, StoredFrontIsTheLowestUnsettledAndARestartDeliversTheRest) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  constexpr int kItems = 80;
  std::set<int64_t> out;
  {
    FileQueue q;
    open(q);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(q.Enqueue(PaddedItem(i)));
    int64_t next = 0;
    int appended = 50;
    while (next < kItems) {
      const int64_t max = 1 + static_cast<int64_t>(rng() % 9);
      std::vector<int64_t> batch;
      const int64_t n = q.TakeBatch(max, [&](int64_t index, std::string_view bytes, const Error& err) {
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(bytes, PaddedItem(static_cast<int>(index)));
        batch.push_back(index);
      });
      ASSERT_EQ(n, static_cast<int64_t>(batch.size()));
      ASSERT_LE(n, max);
      if (n == 0) {
        ASSERT_EQ(next, appended) << "nothing taken while items wait";
        for (int i = 0; i < 30; ++i) ASSERT_TRUE(q.Enqueue(PaddedItem(appended++)));
        continue;
      }
      for (int64_t index : batch) {
        ASSERT_EQ(index, next++);
        out.insert(index);
      }
      // Settle a random part of what is out, in no particular order.
      for (int k = static_cast<int>(rng() % (out.size() + 1)); k > 0; --k) {
        auto it = std::next(out.begin(), static_cast<long>(rng() % out.size()));
        q.Settle(*it);
        out.erase(it);
      }
      const int64_t lowest = out.empty() ? next : *out.begin();
      ASSERT_EQ(storedFront(), lowest);
      ASSERT_EQ(q.FrontIndex(), lowest);
      EXPECT_EQ(q.Size(), appended - lowest);
    }
    EXPECT_EQ(q.TakeBatch(5, [](int64_t, std::string_view, const Error&) { FAIL(); }), 0);
    ASSERT_FALSE(q.Gc());
  }
  FileQueue q;
  open(q);
  const int64_t from = out.empty() ? kItems : *out.begin();
  EXPECT_EQ(q.FrontIndex(), from);
  EXPECT_EQ(q.Size(), kItems - from);
  const std::vector<Taken> again = TakeUpTo(q, 1000);
  ASSERT_EQ(again.size(), static_cast<size_t>(kItems - from));
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].index, from + static_cast<int64_t>(i));
    EXPECT_EQ(again[i].data, PaddedItem(static_cast<int>(from) + static_cast<int>(i)));
  }
}

TEST_F(FileQueueSettleTest, GcKeepsThePagesOfItemsStillOut) {
  FileQueue q;
  open(q);
  // Three 30-byte items per data page: items 0-2 in page 0, ..., 9-11 in page 3.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(q.Enqueue(PaddedItem(i)));
  ASSERT_EQ(TakeUpTo(q, 11).size(), 11u);
  for (int i = 1; i < 11; ++i) q.Settle(i);
  ASSERT_FALSE(q.Gc());
  EXPECT_TRUE(dataPage(0)) << "item 0 is still out";

  q.Settle(0);
  EXPECT_EQ(q.FrontIndex(), 11);
  ASSERT_FALSE(q.Gc());
  EXPECT_FALSE(dataPage(0));
  EXPECT_FALSE(dataPage(2));
  EXPECT_TRUE(dataPage(3)) << "item 10 was settled last, item 11 waits";
  const std::vector<Taken> last = TakeUpTo(q, 1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].data, PaddedItem(11));
}

TEST_F(FileQueueSettleTest, SettleAfterCloseIsIgnored) {
  FileQueue q;
  open(q);
  ASSERT_TRUE(q.Enqueue(PaddedItem(0)));
  ASSERT_EQ(TakeUpTo(q, 1).size(), 1u);
  q.Close();
  q.Settle(0);  // the front page is unmapped: nothing may be written
  EXPECT_EQ(storedFront(), 0);
}

}  // namespace
}  // namespace kestrel::pagequeue
