// Concurrency: appends from several threads, takes, settles and collections,
// all at once. Every item must be taken exactly once, with strictly
// increasing indexes and each thread's items in their order. Meant to run
// under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kit/sys/mutex.h"
#include "pagequeue/filequeue.h"
#include "pagequeue/rwlock.h"
#include "pagequeue/testutil.h"

namespace kestrel::pagequeue {
namespace {

using testing::TempDir;

constexpr int kAppenders = 4;
constexpr int kPerAppender = 5000;

// Pages that hold many items each, and many pages over a test.
Options pagesOfManyItems() {
  Options o;
  o.DataPageSize = 64 * 1024;
  o.IndexItemsPerPage = 10;
  return o;
}

std::string tagged(int thread, int seq) {
  std::string s = std::to_string(thread) + ":" + std::to_string(seq) + ":";
  s.resize(40 + (seq % 200), char('a' + thread));
  return s;
}

// Concurrent takers split the items between them: none is taken twice,
// none is lost, and the front never passes the head.
TEST(FileQueueConcurrencyTest, ConcurrentTakersNeverShareAnItem) {
  TempDir dir;
  const Options o = pagesOfManyItems();
  FileQueue q;
  ASSERT_FALSE(q.Open(dir.Path(), "q", o));
  constexpr int kItems = 20000;
  std::atomic<bool> done{false};
  sys::Mutex mu;
  std::vector<int> seen(kItems, 0);
  auto taker = [&] {
    while (true) {
      const bool last = done.load();
      int64_t taken = -1;
      const int64_t n = q.TakeBatch(1, [&](int64_t index, std::string_view bytes, const Error& err) {
        ASSERT_FALSE(err) << err.Text();
        sys::MutexLock guard(mu);
        ++seen.at(std::stoi(std::string(bytes)));
        taken = index;
      });
      if (n > 0) {
        q.Settle(taken);
        continue;
      }
      if (last) return;
      std::this_thread::yield();
    }
  };
  std::thread t1(taker), t2(taker);
  for (int i = 0; i < kItems; ++i) ASSERT_TRUE(q.Enqueue(std::to_string(i)));
  done.store(true);
  t1.join();
  t2.join();
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[i], 1) << i;
  EXPECT_EQ(q.FrontIndex(), q.HeadIndex());
}

// Batch takes while appends and collections run: every item exactly once,
// in index order, each appender's items in their order, and nothing taken
// beyond the head.
// Appends (one by one, and with `batches` three at a time from the last
// appender) publish their items in index order while a taker takes them and
// a collector collects; with `syncs`, a syncer makes them durable all the
// while through a sync log, which reads the published items' bytes.
struct AppendCase {
  const char* name;
  bool batches;
  bool syncs;
};

class AppendsTest : public ::testing::TestWithParam<AppendCase> {};

TEST_P(AppendsTest, BatchTakesDuringAppendsTakeEveryItemOnceInOrder) {
  const AppendCase c = GetParam();
  TempDir dir;
  Options o = pagesOfManyItems();
  if (c.syncs) {
    o.SyncedFront = true;
    o.SyncLogSize = 64 * 4096;
  }
  FileQueue q;
  ASSERT_FALSE(q.Open(dir.Path(), "q", o));
  std::atomic<bool> appending{true};
  std::vector<std::string> faults;
  int64_t taken = 0;
  int nextSeq[kAppenders] = {};
  std::thread taker([&] {
    for (;;) {
      const bool last = !appending.load();
      const int64_t n = q.TakeBatch(64, [&](int64_t index, std::string_view bytes, const Error& err) {
        if (err) faults.push_back("error: " + err.Text());
        if (index != taken) faults.push_back("index " + std::to_string(index) + ", expected " + std::to_string(taken));
        ++taken;
        const std::string item(bytes);
        if (item.size() < 3) {
          faults.push_back("item of " + std::to_string(item.size()) + " bytes at " + std::to_string(index));
          return;
        }
        const int thread = item.at(0) - '0';
        const int seq = std::stoi(item.substr(2));
        if (item != tagged(thread, seq) || seq != nextSeq[thread]++) faults.push_back("item " + item.substr(0, 12));
      });
      for (int64_t i = taken - n; i < taken; ++i) q.Settle(i);
      if (n == 0 && last) return;
      if (n == 0) std::this_thread::yield();
    }
  });
  std::thread collector([&] {
    while (appending.load()) {
      EXPECT_FALSE(q.Gc());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::thread syncer([&] {
    while (c.syncs && appending.load()) {
      EXPECT_TRUE(q.SyncAppends());
      EXPECT_TRUE(q.SyncFront());
    }
  });
  std::vector<std::thread> appenders;
  for (int t = 0; t < kAppenders; ++t) {
    appenders.emplace_back([&, t] {
      if (c.batches && t == kAppenders - 1) {
        for (int seq = 0; seq + 3 <= kPerAppender; seq += 3) {
          const std::string items[] = {tagged(t, seq), tagged(t, seq + 1), tagged(t, seq + 2)};
          const std::string_view views[] = {items[0], items[1], items[2]};
          ASSERT_TRUE(q.EnqueueBatch(views));
        }
        return;
      }
      for (int seq = 0; seq < kPerAppender; ++seq) ASSERT_TRUE(q.Enqueue(tagged(t, seq)));
    });
  }
  for (auto& a : appenders) a.join();
  appending.store(false);
  collector.join();
  syncer.join();
  taker.join();
  for (const std::string& f : faults) ADD_FAILURE() << f;
  const int64_t appended =
      c.batches ? (kAppenders - 1) * kPerAppender + kPerAppender / 3 * 3 : kAppenders * kPerAppender;
  EXPECT_EQ(taken, appended);
  EXPECT_EQ(q.FrontIndex(), q.HeadIndex());
  // Reopened, the queue finds every item appended and none torn.
  q.Close();
  FileQueue again;
  ASSERT_FALSE(again.Open(dir.Path(), "q", o));
  EXPECT_EQ(again.HeadIndex(), appended);
  EXPECT_EQ(again.DroppedAtOpen(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, AppendsTest,
                         ::testing::Values(AppendCase{"Single", false, false}, AppendCase{"Batched", true, false},
                                           AppendCase{"BatchedWithSyncs", true, true}),
                         [](const ::testing::TestParamInfo<AppendCase>& info) { return info.param.name; });

// With 4 threads and with 40, more than the lock's cells of readers, so
// that threads share cells too.
TEST(RWLockTest, ExcludesWritersFromEveryone) {
  for (const int threadCount : {4, 40}) {
    SCOPED_TRACE(threadCount);
    RWLock lock;
    const int rounds = 80000 / threadCount;
    int64_t value = 0;  // written under the exclusive lock, read twice under the shared one
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < rounds; ++i) {
          if ((i + t) % 4 == 0) {
            sys::WriterLock<RWLock> w(lock);
            const int64_t v = value;
            value = v + 1;
          } else {
            sys::ReaderLock<RWLock> r(lock);
            const int64_t first = value;
            if (first < 0 || value != first) bad.store(true);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(bad.load());
    int64_t writes = 0;
    for (int t = 0; t < threadCount; ++t) {
      for (int i = 0; i < rounds; ++i) writes += (i + t) % 4 == 0;
    }
    EXPECT_EQ(value, writes);
  }
}

// Readers overlap so that one is always inside; a lock that prefers readers
// would keep the writer out for good.
TEST(RWLockTest, AWaitingWriterIsNotStarvedByReaders) {
  RWLock lock;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        sys::ReaderLock<RWLock> r(lock);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::atomic<bool> acquired{false};
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) {
      sys::WriterLock<RWLock> w(lock);
    }
    acquired.store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!acquired.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.store(true);
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_TRUE(acquired.load());
}

}  // namespace
}  // namespace kestrel::pagequeue
