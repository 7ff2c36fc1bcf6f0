// The local buffer adapter: directories, delivery, subscription and metrics.
#include "internal/platform/queue/diskqueue/diskqueue.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrel::diskqueue {
namespace {

namespace fs = std::filesystem;

// A Metrix with the three append metrics, in a registry of the test's own.
struct TestMetrics {
  // Declared first because members are initialised in order: the two counters below are registered
  // in it, and they are references to objects that it owns.
  prometheus::Registry registry;
  prometheus::Counter& requests = prometheus::BuildCounter().Name("r").Register(registry).Add({});
  prometheus::Counter& errors = prometheus::BuildCounter().Name("e").Register(registry).Add({});
  metrics::SumCountSummary delay{"d", "delay"};
  metrics::Metrix mx;
  TestMetrics() {
    // The maps hold plain pointers to the counters and to the summary in this struct, so a copy of
    // mx is usable only while the TestMetrics object lives.
    mx.Counters = std::make_shared<std::map<std::string, prometheus::Counter*, std::less<>>>(
        std::map<std::string, prometheus::Counter*, std::less<>>{{"append_requests", &requests},
                                                                 {"append_errors", &errors}});
    mx.Summaries = std::make_shared<std::map<std::string, metrics::SumCountSummary*, std::less<>>>(
        std::map<std::string, metrics::SumCountSummary*, std::less<>>{{"append_delay", &delay}});
  }
};

class DiskQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/diskqueue_test_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // Neither "a" nor "b" exists yet, so opening the queue also has to create the parents of its
    // directory.
    path_ = root_ + "/a/b/queue";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<Queue> open() {
    auto q = Queue::New(path_, metrics_.mx);
    // A function that returns a value cannot use ASSERT, so a failed open is recorded here and the
    // caller receives null.
    EXPECT_TRUE(q.ok()) << q.error().Text();
    return q.ok() ? std::move(q).value() : nullptr;
  }

  // Collects delivered items; waits are bounded.
  struct Collector {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int64_t, std::string>> items;
    // The callback runs on the queue's delivery task while the test thread waits, hence the lock
    // around the list. It holds a pointer to this collector, which must stay alive while callbacks
    // can come.
    queue::Subscriber fn() {
      return [this](int64_t index, std::string item, const Error& err) {
        EXPECT_FALSE(err);
        std::lock_guard<std::mutex> g(mu);
        items.emplace_back(index, std::move(item));
        cv.notify_all();
      };
    }
    // True once at least n items have arrived, false after 20 seconds. Since more than n also
    // passes, tests that need an exact count compare the size afterwards.
    bool waitFor(size_t n) {
      std::unique_lock<std::mutex> l(mu);
      return cv.wait_for(l, std::chrono::seconds(20), [&] { return items.size() >= n; });
    }
  };

  std::string root_, path_;
  TestMetrics metrics_;
};

TEST_F(DiskQueueTest, NewPreparesDirectoriesOfAnEmptyQueue) {
  auto q = open();
  ASSERT_TRUE(q);
  for (const char* sub : {"index", "data", "meta_data", "front_index"}) {
    EXPECT_TRUE(fs::is_directory(path_ + "/" + sub)) << sub;
  }
  EXPECT_EQ(q->Size(), 0);
}

TEST_F(DiskQueueTest, NewFailsWhenDirectoriesCannotBeMade) {
  // A regular file stands where a parent directory is needed, so mkdir fails whatever the user's
  // permissions are.
  std::ofstream(root_ + "/file") << "x";
  auto q = Queue::New(root_ + "/file/queue", metrics_.mx);
  ASSERT_FALSE(q.ok());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The system's reason after the path is left open.
  EXPECT_EQ(q.error().Text().rfind("Can't init queue directories: mkdir " + root_ + "/file/queue", 0), 0u)
      << q.error().Text();
  EXPECT_FALSE(Queue::New("", metrics_.mx).ok());
}

TEST_F(DiskQueueTest, OneAppendGivesOneCallback) {
  auto q = open();
  Collector c;
  ASSERT_FALSE(q->Subscribe(c.fn()));
  ASSERT_FALSE(q->Enqueue("hello"));
  ASSERT_TRUE(c.waitFor(1));
  // No callback runs after this returns, so the items can be read below without the lock, and an
  // extra delivery can no longer slip in after the size check.
  q->FreeSubscribe();
  ASSERT_EQ(c.items.size(), 1u);
  EXPECT_EQ(c.items[0], (std::pair<int64_t, std::string>{0, "hello"}));
  EXPECT_EQ(q->Size(), 0);
  EXPECT_EQ(metrics_.requests.Value(), 1);
  EXPECT_EQ(metrics_.errors.Value(), 0);
}

TEST_F(DiskQueueTest, EmptyItemIsRefusedAndCounted) {
  auto q = open();
  Error err = q->Enqueue("");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "enqueue data can not be null");
  // A refused item counts in both metrics: requests counts attempts, not successes.
  EXPECT_EQ(metrics_.requests.Value(), 1);
  EXPECT_EQ(metrics_.errors.Value(), 1);
  EXPECT_EQ(q->Size(), 0);
}

TEST_F(DiskQueueTest, SecondSubscribeFailsAndFirstKeepsRunning) {
  auto q = open();
  Collector c;
  ASSERT_FALSE(q->Subscribe(c.fn()));
  // This callback fails the test if it is ever called, so the item below must reach the first
  // subscriber.
  Error err = q->Subscribe([](int64_t, std::string, const Error&) { FAIL(); });
  EXPECT_EQ(err.Text(), "Subscriber alread set, can not repeat set");
  ASSERT_FALSE(q->Enqueue("x"));
  EXPECT_TRUE(c.waitFor(1));
}

TEST_F(DiskQueueTest, ConcurrentAppendsAreDeliveredExactlyOnceInIndexOrder) {
  auto q = open();
  Collector c;
  ASSERT_FALSE(q->Subscribe(c.fn()));
  constexpr int kThreads = 4, kPerThread = 3000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The item is writer, colon, sequence number, then padding, for example "2:17ppp...". The
        // padding needs no separator because std::stoi stops at the first character that is not a
        // digit.
        ASSERT_FALSE(q->Enqueue(std::to_string(t) + ":" + std::to_string(i) + std::string(200, 'p')));
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(c.waitFor(kThreads * kPerThread));
  q->FreeSubscribe();
  ASSERT_EQ(c.items.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (size_t i = 0; i < c.items.size(); ++i) {
    // Indexes must run from 0 to 11999 without a gap or a repeat, across all four writers
    // together.
    EXPECT_EQ(c.items[i].first, static_cast<int64_t>(i));
    const std::string& item = c.items[i].second;
    const int t = std::stoi(item.substr(0, item.find(':')));
    const int n = std::stoi(item.substr(item.find(':') + 1));
    // Writers may interleave freely, but each one's numbers must come in the order it appended
    // them. The counter for a writer starts at 0 and moves on with each of its items, so a lost or
    // repeated item shows up here as well.
    EXPECT_EQ(n, next[t]++) << "writer " << t << " out of order";
  }
}

TEST_F(DiskQueueTest, AfterFreeSubscribeAppendsStayInTheQueue) {
  auto q = open();
  Collector c;
  ASSERT_FALSE(q->Subscribe(c.fn()));
  q->FreeSubscribe();
  ASSERT_FALSE(q->Enqueue("a"));
  ASSERT_FALSE(q->Enqueue("b"));
  EXPECT_EQ(q->Size(), 2);
  // Gives a delivery task that was wrongly still running time to hand something over before the
  // list is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(c.items.empty());
}

TEST_F(DiskQueueTest, RestartDeliversWaitingItemsFromTheStoredFront) {
  {
    // The inner block destroys this queue before the same path is opened again, which stands in
    // for a restart.
    auto q = open();
    for (const char* s : {"a", "b", "c"}) ASSERT_FALSE(q->Enqueue(s));
    auto first = q->Dequeue();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, "a");
  }
  auto q = open();
  // Three appended less one dequeued leaves two, read before the subscription starts taking them.
  EXPECT_EQ(q->Size(), 2);
  Collector c;
  ASSERT_FALSE(q->Subscribe(c.fn()));
  ASSERT_TRUE(c.waitFor(2));
  q->FreeSubscribe();
  // Indexes carry on across the restart: "a" had 0 and was taken, so "b" keeps 1 and "c" keeps 2.
  EXPECT_EQ(c.items, (std::vector<std::pair<int64_t, std::string>>{{1, "b"}, {2, "c"}}));
}

}  // namespace
}  // namespace kestrel::diskqueue
