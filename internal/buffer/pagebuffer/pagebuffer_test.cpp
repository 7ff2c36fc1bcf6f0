// The buffer adapter: directories, delivery, subscription and metrics.
#include "internal/buffer/pagebuffer/pagebuffer.h"
#include "internal/buffer/pagebuffer/test_metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "kit/sys/fd.h"

namespace kestrel::pagebuffer {
namespace {

namespace fs = std::filesystem;

// Drives PageBuffer through its public interface against real files in a temporary directory that
// is made anew for each test. A typical test opens the queue, subscribes a Collector, appends,
// waits for a total number of items with a bounded wait, and then ends the subscription before it
// compares what arrived. That order matters: FreeSubscribe joins the delivery task, so the
// collected items and batch counts no longer change. Restart and damage tests close one PageBuffer
// by leaving its scope and open another on the same path. An Error converts to true when it holds
// a failure, so ASSERT_FALSE around a call means that it succeeded.
class PageBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/pagebuffer_test_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // The parents "a" and "a/b" do not exist yet, so opening the queue also exercises the creation
    // of missing parents.
    path_ = root_ + "/a/b/queue";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Calling this again in one test reopens the same path_ and so finds what the earlier buffer
  // left there. It uses the default SyncOptions and logs to standard error.
  std::unique_ptr<PageBuffer> open() {
    auto buffer = PageBuffer::New(path_, metrics_.mx);
    EXPECT_TRUE(buffer.ok()) << buffer.error().Text();
    return buffer.ok() ? std::move(buffer).value() : nullptr;
  }

  // Collects delivered items; waits are bounded.
  class Collector {
   public:
    using Items = std::vector<std::pair<int64_t, std::string>>;
    buffer::Subscriber Fn() {
      return [this](std::span<buffer::Item> batch) {
        EXPECT_FALSE(batch.empty());
        sys::MutexLock g(mu_);
        ++batches_;
        // The strings may be moved out of the batch because takeBatch assigns new bytes to an
        // element before it hands that element over again.
        for (buffer::Item& item : batch) items_.emplace_back(item.index, std::move(item.data));
        cv_.NotifyAll();
      };
    }
    // The count n is the total since the Collector was made, not the number of further items. The
    // deadline is fixed once, so repeated wake-ups do not extend the 20 seconds, and the last
    // comparison still accepts items that arrived just as the time ran out.
    bool WaitFor(size_t n) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      sys::MutexLock l(mu_);
      while (items_.size() < n && cv_.WaitUntil(mu_, deadline)) {}
      return items_.size() >= n;
    }
    // Returns a copy made under the lock, so a test can inspect it while deliveries go on.
    Items Taken() {
      sys::MutexLock l(mu_);
      return items_;
    }
    size_t Batches() {
      sys::MutexLock l(mu_);
      return batches_;
    }

   private:
    sys::Mutex mu_;
    sys::CondVar cv_;
    Items items_ GUARDED_BY(mu_);
    // Counts callbacks, not items; fewer callbacks than items proves that some were handed over
    // together.
    size_t batches_ GUARDED_BY(mu_) = 0;
  };

  std::string root_, path_;
  // Belongs to the fixture, so its counters start afresh in each test and can be compared with
  // absolute values.
  TestMetrics metrics_;
};

TEST_F(PageBufferTest, NewPreparesDirectoriesOfAnEmptyBuffer) {
  auto buffer = open();
  ASSERT_TRUE(buffer);
  for (const char* sub : {"index", "data", "meta_data", "front_index"}) {
    EXPECT_TRUE(fs::is_directory(path_ + "/" + sub)) << sub;
  }
  EXPECT_EQ(buffer->Size(), 0);
}

TEST_F(PageBufferTest, NewFailsWhenDirectoriesCannotBeMade) {
  // A regular file stands where a directory is needed, so mkdir fails below it whatever the
  // permissions of the user running the test.
  std::ofstream(root_ + "/file") << "x";
  auto buffer = PageBuffer::New(root_ + "/file/queue", metrics_.mx);
  ASSERT_FALSE(buffer.ok());
  // rfind with position 0 returns 0 only if the text starts with this prefix; the system's reason
  // after it is left unchecked.
  EXPECT_EQ(buffer.error().Text().rfind("Can't init queue directories: mkdir " + root_ + "/file/queue", 0), 0u)
      << buffer.error().Text();
  // An empty path is refused before any directory is made.
  EXPECT_FALSE(PageBuffer::New("", metrics_.mx).ok());
}

TEST_F(PageBufferTest, OneAppendGivesOneCallback) {
  auto buffer = open();
  Collector c;
  ASSERT_FALSE(buffer->Subscribe(c.Fn()));
  ASSERT_FALSE(buffer->Enqueue("hello"));
  ASSERT_TRUE(c.WaitFor(1));
  buffer->FreeSubscribe();
  // The first item of a new queue has index 0.
  EXPECT_EQ(c.Taken(), (Collector::Items{{0, "hello"}}));
  EXPECT_EQ(buffer->Size(), 1) << "handed over, not yet settled";
  // Size is counted from the stored front, so it falls only now, when settling index 0 moves the
  // front past the single item.
  buffer->Settle(0);
  EXPECT_EQ(buffer->Size(), 0);
  EXPECT_EQ(metrics_.requests.Value(), 1);
  EXPECT_EQ(metrics_.errors.Value(), 0);
}

TEST_F(PageBufferTest, EmptyItemIsRefusedAndCounted) {
  auto buffer = open();
  Error err = buffer->Enqueue("");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "enqueue data can not be null");
  // A refused append still counts as a request, because instrument raises the request counter
  // whatever the outcome and the error counter in addition.
  EXPECT_EQ(metrics_.requests.Value(), 1);
  EXPECT_EQ(metrics_.errors.Value(), 1);
  EXPECT_EQ(buffer->Size(), 0);
}

TEST_F(PageBufferTest, ABatchIsOneAppendWakesTheDeliveryAndRefusesWholeWhatCanNeverBeStored) {
  auto buffer = open();
  Collector c;
  ASSERT_FALSE(buffer->Subscribe(c.Fn()));
  const std::vector<std::string_view> batch{"a", "b", "c"};
  ASSERT_FALSE(buffer->EnqueueBatch(batch));
  ASSERT_TRUE(c.WaitFor(3));
  // The empty second item makes the whole batch fail, so the valid "d" is not stored either and
  // Size stays at 3 below.
  const std::vector<std::string_view> refused{"d", ""};
  EXPECT_TRUE(buffer->EnqueueBatch(refused));
  buffer->FreeSubscribe();
  const std::vector<std::pair<int64_t, std::string>> want{{0, "a"}, {1, "b"}, {2, "c"}};
  EXPECT_EQ(c.Taken(), want);
  EXPECT_EQ(buffer->Size(), 3);
  // One request for each EnqueueBatch call, not one per item: two calls carrying five items give
  // 2.
  EXPECT_EQ(metrics_.requests.Value(), 2);
  EXPECT_EQ(metrics_.errors.Value(), 1);
}

TEST_F(PageBufferTest, SecondSubscribeFailsAndFirstKeepsRunning) {
  auto buffer = open();
  Collector c;
  ASSERT_FALSE(buffer->Subscribe(c.Fn()));
  // The refused callback must never run; if it replaced the first one, the append below would
  // reach FAIL.
  Error err = buffer->Subscribe([](std::span<buffer::Item>) { FAIL(); });
  EXPECT_EQ(err.Text(), "Subscriber alread set, can not repeat set");
  ASSERT_FALSE(buffer->Enqueue("x"));
  EXPECT_TRUE(c.WaitFor(1));
}

TEST_F(PageBufferTest, ConcurrentAppendsAreDeliveredExactlyOnceInIndexOrder) {
  auto buffer = open();
  Collector c;
  ASSERT_FALSE(buffer->Subscribe(c.Fn()));
  constexpr int kThreads = 4, kPerThread = 3000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // An ASSERT in this lambda ends only the writer thread it runs in; the item count checked
        // after the joins would then fall short.
        ASSERT_FALSE(buffer->Enqueue(std::to_string(t) + ":" + std::to_string(i) + std::string(200, 'p')));
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(c.WaitFor(kThreads * kPerThread));
  buffer->FreeSubscribe();
  const Collector::Items items = c.Taken();
  ASSERT_EQ(items.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (size_t i = 0; i < items.size(); ++i) {
    // Index equal to position over all 12,000 items rules out gaps, duplicates and reordering in
    // one check.
    EXPECT_EQ(items[i].first, static_cast<int64_t>(i));
    const std::string& item = items[i].second;
    const int t = std::stoi(item.substr(0, item.find(':')));
    // stoi stops at the first character that is not a digit, so "2:17ppp..." gives writer 2 and
    // number 17 in spite of the padding.
    const int n = std::stoi(item.substr(item.find(':') + 1));
    // Writers may interleave freely, but one writer's Enqueue returns before its next begins, so
    // its own numbers must rise by one.
    EXPECT_EQ(n, next[t]++) << "writer " << t << " out of order";
  }
}

// Bursts of appends from several threads, each followed by a pause longer
// than the delivery task's linger, so that the task falls asleep again and
// again just as appends arrive: a lost wake-up leaves items undelivered
// (the bounded wait fails), a batch that overlaps another duplicates them.
TEST_F(PageBufferTest, BurstsAfterSleepsAreDeliveredExactlyOnce) {
  auto buffer = open();
  Collector c;
  ASSERT_FALSE(buffer->Subscribe(c.Fn()));
  std::mt19937 rng(std::random_device{}());
  size_t appended = 0;
  for (int round = 0; round < 150; ++round) {
    const int threads = 1 + static_cast<int>(rng() % 3);
    // A round appends between 1 item and 600 (3 threads with 200 each).
    const int each = 1 + static_cast<int>(rng() % 200);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&buffer, each] {
        for (int i = 0; i < each; ++i) ASSERT_FALSE(buffer->Enqueue("burst item"));
      });
    }
    for (auto& w : writers) w.join();
    appended += static_cast<size_t>(threads * each);
    // appended is the running total, so each round waits until everything so far has arrived
    // before the pause starts.
    ASSERT_TRUE(c.WaitFor(appended)) << "round " << round << ": " << c.Taken().size() << " of " << appended;
    // The pause is 0 to 2999 microseconds against a linger of 1000, so the next burst may meet the
    // task while it lingers or after it has gone to sleep.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
  }
  buffer->FreeSubscribe();
  const Collector::Items items = c.Taken();
  ASSERT_EQ(items.size(), appended);
  for (size_t i = 0; i < items.size(); ++i) ASSERT_EQ(items[i].first, static_cast<int64_t>(i));
  EXPECT_LT(c.Batches(), appended) << "some appends were taken together";
}

TEST_F(PageBufferTest, AfterFreeSubscribeAppendsStayInTheBuffer) {
  auto buffer = open();
  Collector c;
  ASSERT_FALSE(buffer->Subscribe(c.Fn()));
  buffer->FreeSubscribe();
  ASSERT_FALSE(buffer->Enqueue("a"));
  ASSERT_FALSE(buffer->Enqueue("b"));
  EXPECT_EQ(buffer->Size(), 2);
  // Far longer than the linger of one millisecond, so a delivery loop that was still running would
  // have handed the items over by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(c.Taken().empty());
}

TEST_F(PageBufferTest, HandedItemsStayUntilSettledAndComeAgainAfterARestart) {
  {
    auto buffer = open();
    Collector c;
    ASSERT_FALSE(buffer->Subscribe(c.Fn()));
    for (const char* s : {"a", "b", "c", "d", "e"}) ASSERT_FALSE(buffer->Enqueue(s));
    ASSERT_TRUE(c.WaitFor(5));
    // Delivered out of order, as sends finish: b is still out.
    for (int64_t i : {0, 2, 3}) buffer->Settle(i);
    // Only the stored front counts: settling 0 moves it to 1, where it waits for the unsettled b,
    // so 5 - 1 = 4 although three items are settled.
    EXPECT_EQ(buffer->Size(), 4);
  }  // the process ends with b and e out
  auto buffer = open();
  EXPECT_EQ(buffer->Size(), 4);
  Collector c;
  ASSERT_FALSE(buffer->Subscribe(c.Fn()));
  ASSERT_TRUE(c.WaitFor(4));
  buffer->FreeSubscribe();
  // c and d come again although they were settled before the restart, since they lay behind the
  // unsettled b; a consumer must therefore tolerate repeats.
  EXPECT_EQ(c.Taken(), (Collector::Items{{1, "b"}, {2, "c"}, {3, "d"}, {4, "e"}}));
}

// The file queue's index item of `index` (32 bytes at index * 32 of index
// page 0), overwritten in place.
void damageIndexItem(const std::string& path, int64_t index, size_t at, const std::vector<uint8_t>& bytes) {
  // Opening for both reading and writing keeps the file's contents; output mode alone would
  // truncate it.
  std::fstream f(path + "/index/page-0.dat", std::ios::in | std::ios::out | std::ios::binary);
  // For index 1 and at 12 this seeks to byte 1 * 32 + 12 = 44.
  f.seekp(static_cast<std::streamoff>(index * 32 + at));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The counter is shared by all buffers in the process and is never reset, so callers must compare
// the difference between two readings.
double takeErrors() {
  for (const prometheus::MetricFamily& f : metrics::DefaultRegistry()->Collect()) {
    if (f.name == "circular_buffer_take_errors") return f.metric.at(0).counter.value;
  }
  return 0;
}

// An unreadable file gives an empty vector, which the callers' check for exactly one line turns
// into a failure.
std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(PageBufferTest, DamagedItemIsSkippedCountedReportedAndTheNextDeliveredAtOnce) {
  struct Case {
    const char* name;
    // Byte offset within the 32-byte index item at which the bytes are written.
    size_t at;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  const Case cases[] = {
      {"negative length", 12, {0xFF, 0xFF, 0xFF, 0xF0}, "damaged index item 1"},
      {"offset beyond the page", 8, {0x7F, 0xFF, 0xFF, 0x00}, "lie beyond the"},
      {"page beyond the head", 0, {0, 0, 0, 0x10, 0, 0, 0, 0}, "lies beyond the head's data page"},
      {"garbage", 0, std::vector<uint8_t>(32, 0xAB), "damaged index item 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logPath = root_ + "/log";
    // O_TRUNC empties the log for each case, so the records counted below belong to this case
    // alone.
    sys::Fd logFile(::open(logPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0644));
    // Starting from an empty queue puts "damaged" at index 1 in every case, which the overwrite
    // and the expected texts rely on.
    fs::remove_all(path_);
    {
      // The inner scope closes this buffer before its index page is changed on disk, so the next
      // open reads the damage from the file.
      auto buffer = open();
      for (const char* s : {"first", "damaged", "third"}) ASSERT_FALSE(buffer->Enqueue(s));
    }
    damageIndexItem(path_, 1, c.at, c.bytes);
    const double errorsBefore = takeErrors();

    auto opened = PageBuffer::New(path_, metrics_.mx, logger::Logger::ToFd(logFile.get(), logger::Level::kInfo));
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    auto buffer = std::move(opened).value();
    Collector col;
    ASSERT_FALSE(buffer->Subscribe(col.Fn()));
    // No append follows: the loop must go on by itself.
    ASSERT_TRUE(col.WaitFor(2));
    buffer->FreeSubscribe();
    EXPECT_EQ(col.Taken(), (Collector::Items{{0, "first"}, {2, "third"}}));
    EXPECT_EQ(takeErrors(), errorsBefore + 1);
    // takeBatch has already settled index 1, so settling 0 and 2 is enough for the front to pass
    // all three items.
    buffer->Settle(0);
    buffer->Settle(2);
    EXPECT_EQ(buffer->Size(), 0) << "the damaged item was settled by the queue";
    (void)logFile.Close();
    const auto log = lines(logPath);
    // New logs a warning when it drops or restores tail items or replaces the identity; a single
    // line shows that none of these happened here.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("level=error msg=\"could not read an item of the local queue; it is skipped\""),
              std::string::npos)
        << log[0];
    EXPECT_NE(log[0].find(c.error), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("failures=1"), std::string::npos) << log[0];
  }
}

TEST_F(PageBufferTest, FailedAppendsAreCountedAndReportedWithoutAFlood) {
  const std::string logPath = root_ + "/log";
  sys::Fd logFile(::open(logPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0644));
  auto opened = PageBuffer::New(path_, metrics_.mx, logger::Logger::ToFd(logFile.get(), logger::Level::kInfo));
  ASSERT_TRUE(opened.ok());
  auto buffer = std::move(opened).value();
  // One byte more than a data page holds, so this item can never be stored.
  const std::string tooLarge(kDataPageSize + 1, 'x');
  EXPECT_FALSE(buffer->Enqueue("fits"));
  // The stamp starts at 0 ticks, which equals a default time_point and means that no append has
  // failed yet.
  EXPECT_EQ(buffer->LastAppendFailure(), std::chrono::steady_clock::time_point());  // readiness: never failed
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(buffer->Enqueue(tooLarge));
  const auto failedAt = buffer->LastAppendFailure();
  EXPECT_GE(failedAt, before);
  EXPECT_LE(failedAt, std::chrono::steady_clock::now());
  EXPECT_FALSE(buffer->Enqueue("fits"));
  EXPECT_EQ(buffer->LastAppendFailure(), failedAt);  // a success leaves the stamp
  EXPECT_EQ(metrics_.errors.Value(), 100);
  (void)logFile.Close();
  const auto log = lines(logPath);
  // The metric counts all 100 failures, while the throttle lets one record through for a burst
  // that is shorter than kErrorRecordPeriod.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("level=error msg=\"could not append to local queue\" error=\"enqueue data too large"),
            std::string::npos)
      << log[0];
}

// Each policy answers an acknowledgement when it may: none and interval at
// once, always after a flush; Sync flushes under both policies that sync.
TEST_F(PageBufferTest, EachPolicyAnswersWhenItMay) {
  struct Case {
    buffer::SyncPolicy policy;
    // True when the callback runs on the calling thread, inside WhenStored itself.
    bool answeredAtOnce;
    int flushesAfterSync;  // at least
  };
  for (const Case& c : {Case{buffer::SyncPolicy::kNone, true, 0}, Case{buffer::SyncPolicy::kInterval, true, 1},
                        Case{buffer::SyncPolicy::kAlways, false, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    // Fresh metrics for each policy, so the flush count of one case does not carry over into the
    // next.
    TestMetrics m;
    fs::remove_all(root_ + "/a");
    // With an interval of one hour no periodic flush falls within the test, so flushes counted
    // here come from WhenStored or Sync.
    auto opened = PageBuffer::New(path_, m.mx, std::nullopt, SyncOptions{c.policy, std::chrono::hours(1)});
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    auto buffer = std::move(opened).value();
    EXPECT_EQ(buffer->Policy(), c.policy);
    ASSERT_FALSE(buffer->Enqueue("x"));
    // The callback passes its thread id through the promise, which it captures by reference; the
    // wait below keeps the promise in scope until the answer has come.
    std::promise<std::thread::id> answeredOn;
    std::future<std::thread::id> answer = answeredOn.get_future();
    buffer->WhenStored([&](const Error& err) {
      EXPECT_FALSE(err) << err.Text();
      answeredOn.set_value(std::this_thread::get_id());
    });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Without kAlways, WhenStored calls back directly and the ids match; under kAlways the answer
    // comes from another thread.
    EXPECT_EQ(answer.get() == std::this_thread::get_id(), c.answeredAtOnce);
    EXPECT_FALSE(buffer->Sync());
    // A lower bound, because under kAlways the acknowledgement may already have caused a flush
    // before Sync.
    EXPECT_GE(m.flushes.Value(), c.flushesAfterSync);
    if (c.policy == buffer::SyncPolicy::kNone) {
      // The bound above is 0 for kNone and would accept any count, so this checks that Sync
      // without a Flusher flushes nothing.
      EXPECT_EQ(m.flushes.Value(), 0);
    }
  }
}

}  // namespace
}  // namespace kestrel::pagebuffer
