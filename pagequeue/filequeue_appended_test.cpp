// When taken items were appended: the index item's seconds for every item,
// the finer stamp only for those this process appended (not those found at
// Open), a re-append keeping the first append's times, and the seconds of
// the oldest item waiting.
#include <time.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pagequeue/filequeue.h"
#include "pagequeue/testutil.h"

namespace kestrel::pagequeue {
namespace {

using testing::TempDir;

struct TakenAt {
  int64_t index;
  std::string data;
  Appended when;
};

std::vector<TakenAt> takeAll(FileQueue& q) {
  std::vector<TakenAt> out;
  std::vector<Appended> appended;
  q.TakeBatch(
      1 << 20,
      [&](int64_t index, std::string_view bytes, const Error& err) {
        EXPECT_FALSE(err) << err.Text();
        out.push_back({index, std::string(bytes), appended.back()});
      },
      &appended);
  EXPECT_EQ(appended.size(), out.size());
  return out;
}

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(FileQueueAppended, OnlyItemsAppendedSinceOpenCarryAStamp) {
  TempDir dir;
  const int64_t before = ::time(nullptr);
  {
    FileQueue q;
    ASSERT_FALSE(q.Open(dir.Path(), "q", testing::SmallPages()));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Enqueue(testing::PaddedItem(i)).ok());
  }
  FileQueue q;
  ASSERT_FALSE(q.Open(dir.Path(), "q", testing::SmallPages()));
  const int64_t start = steadyNanos();
  ASSERT_TRUE(q.Enqueue(testing::PaddedItem(3)).ok());
  const std::string_view pair[] = {"batch-a", "batch-b"};
  ASSERT_TRUE(q.EnqueueBatch(pair).ok());
  // Copies of taken items: one found at Open (no stamp), one of this process.
  ASSERT_TRUE(q.EnqueueAgain("again-old", Appended{before - 100, 0}).ok());
  ASSERT_TRUE(q.EnqueueAgain("again-new", Appended{before - 5, 4242}).ok());
  const int64_t end = steadyNanos();

  const std::vector<TakenAt> taken = takeAll(q);
  ASSERT_EQ(taken.size(), 8u);
  for (size_t i = 0; i < taken.size(); ++i) {
    const TakenAt& t = taken[i];
    SCOPED_TRACE(t.data);
    if (i < 6) {
      EXPECT_GE(t.when.unixSeconds, before);
    }
    if (i < 3) {
      EXPECT_EQ(t.when.stamp, 0) << "found at Open";
    } else if (i < 6) {
      EXPECT_GE(t.when.stamp, start);
      EXPECT_LE(t.when.stamp, end);
    }
  }
  EXPECT_EQ(taken[4].when.stamp, taken[5].when.stamp) << "one stamp per batch";
  EXPECT_EQ(taken[6].when.unixSeconds, before - 100);
  EXPECT_EQ(taken[6].when.stamp, 0);
  EXPECT_EQ(taken[7].when.unixSeconds, before - 5);
  EXPECT_EQ(taken[7].when.stamp, 4242);
}

// More appends than the ring keeps: the early items' stamps come from their
// index items' seconds, still counted (they are this process's), never 0.
TEST(FileQueueAppended, AStampThatLeftTheRingFallsBackToTheSecond) {
  TempDir dir;
  FileQueue q;
  Options small;
  small.DataPageSize = 1 << 20;
  ASSERT_FALSE(q.Open(dir.Path(), "q", small));
  const int64_t kItems = (int64_t{1} << kStampRingBits) + 10;
  const int64_t first = steadyNanos();
  for (int64_t i = 0; i < kItems; ++i) ASSERT_TRUE(q.Enqueue("x").ok());
  const int64_t last = steadyNanos();
  const std::vector<TakenAt> taken = takeAll(q);
  ASSERT_EQ(static_cast<int64_t>(taken.size()), kItems);
  int64_t fallbacks = 0;
  for (const TakenAt& t : taken) {
    ASSERT_GT(t.when.stamp, 0) << t.index;
    // The fallback knows the second only, and that second comes from
    // time(), a coarse clock that may still give the second before for a
    // tick after a second begins; the fallback's two clock readings may also
    // lie apart by however long the thread waited between them (a loaded
    // machine). So it lies within a second, and a margin, before the append.
    ASSERT_GE(t.when.stamp, first - 2'000'000'000) << t.index;
    ASSERT_LE(t.when.stamp, steadyNanos()) << t.index;
    if (t.when.stamp < first || t.when.stamp > last) ++fallbacks;
  }
  // Exactly the overwritten ones may fall outside [first, last]; the ring's
  // own stamps never do.
  EXPECT_LE(fallbacks, 10);
  for (int64_t i = 10; i < kItems; ++i) {
    ASSERT_GE(taken[static_cast<size_t>(i)].when.stamp, first);
    ASSERT_LE(taken[static_cast<size_t>(i)].when.stamp, last);
  }
}

TEST(FileQueueAppended, FrontAppendTimeIsTheOldestUnsettledItems) {
  TempDir dir;
  FileQueue q;
  ASSERT_FALSE(q.Open(dir.Path(), "q", testing::SmallPages()));
  EXPECT_FALSE(q.FrontAppendTime()) << "empty";
  ASSERT_TRUE(q.EnqueueAgain("first", Appended{1000, 0}).ok());
  ASSERT_TRUE(q.EnqueueAgain("second", Appended{2000, 0}).ok());
  EXPECT_EQ(q.FrontAppendTime(), std::optional<int64_t>(1000));
  const std::vector<TakenAt> taken = takeAll(q);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(q.FrontAppendTime(), std::optional<int64_t>(1000)) << "taken, not settled: still waiting";
  q.Settle(taken[1].index);
  EXPECT_EQ(q.FrontAppendTime(), std::optional<int64_t>(1000)) << "the first still holds the front";
  q.Settle(taken[0].index);
  EXPECT_FALSE(q.FrontAppendTime()) << "all settled";
}

}  // namespace
}  // namespace kestrel::pagequeue
