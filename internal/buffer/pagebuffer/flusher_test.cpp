// Flusher: waiters that gather while a flush runs share the next one, and
// so do the clients the last flush answered, back in time; a failed flush
// answers its waiters with the error; the front is stored on a
// tick, a Sync or the stop, never between two waiters' flushes; the stop
// answers whoever still waits; ticks keep their pace after a slow flush.
#include "internal/buffer/pagebuffer/flusher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/metrics/series.h"
#include "kit/sys/mutex.h"
#include "kit/sys/thread_annotations.h"

namespace kestrel::pagebuffer {
namespace {

using namespace std::chrono_literals;

// The steps of a flush as a test scripts them: each appends step can be
// held at a gate and can fail; the front step is counted.
class FakeSteps {
 public:
  Flusher::Steps Script() {
    return {[this]() -> Result<bool> {
              sys::MutexLock lock(mu_);
              ++inside_;
              cv_.NotifyAll();
              while (held_) cv_.Wait(mu_);
              ++appends_;
              if (Error err = std::exchange(nextAppendError_, Error())) return err;
              return true;
            },
            [this]() -> Result<bool> {
              sys::MutexLock lock(mu_);
              ++fronts_;
              if (frontError_) return frontError_;
              return true;
            }};
  }
  void Hold(bool on) {
    sys::MutexLock lock(mu_);
    held_ = on;
    cv_.NotifyAll();
  }
  void FailNextAppend(Error err) {
    sys::MutexLock lock(mu_);
    nextAppendError_ = std::move(err);
  }
  void FailFront(Error err) {
    sys::MutexLock lock(mu_);
    frontError_ = std::move(err);
  }
  bool WaitInside(int n, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    sys::MutexLock lock(mu_);
    while (inside_ < n) {
      if (!cv_.WaitUntil(mu_, deadline)) return inside_ >= n;
    }
    return true;
  }
  int Appends() {
    sys::MutexLock lock(mu_);
    return appends_;
  }
  int Fronts() {
    sys::MutexLock lock(mu_);
    return fronts_;
  }

 private:
  sys::Mutex mu_;
  sys::CondVar cv_;
  bool held_ GUARDED_BY(mu_) = false;  // an appends step waits while set
  int inside_ GUARDED_BY(mu_) = 0;     // appends steps that reached the gate
  int appends_ GUARDED_BY(mu_) = 0;
  int fronts_ GUARDED_BY(mu_) = 0;
  Error nextAppendError_ GUARDED_BY(mu_);  // taken by the next appends step
  Error frontError_ GUARDED_BY(mu_);
};

// Answers collected from the flusher thread.
class Answers {
 public:
  buffer::Stored Waiter() {
    return [this](const Error& err) {
      sys::MutexLock lock(mu_);
      got_.push_back(err ? err.Text() : "");
      cv_.NotifyAll();
    };
  }
  // The answers ("" for success, else the error's text) once there are `n`.
  std::vector<std::string> WaitFor(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    sys::MutexLock lock(mu_);
    while (got_.size() < n) {
      if (!cv_.WaitUntil(mu_, deadline)) break;
    }
    EXPECT_GE(got_.size(), n) << "answers";
    return got_;
  }

 private:
  sys::Mutex mu_;
  sys::CondVar cv_;
  std::vector<std::string> got_ GUARDED_BY(mu_);
};

struct Instruments {
  metrics::Counter flushes;
  metrics::SumCountSummary duration{"d", "duration"};
  metrics::SumCountSummary requests{"r", "requests"};
  std::atomic<int> failures{0};
  Flusher::Instruments get() {
    return {flushes, duration, requests, [this](const Error&) { ++failures; }};
  }
  static std::pair<uint64_t, double> CountAndSum(const metrics::SumCountSummary& s) {
    const auto families = s.Collect();  // kept: the summary below lives in it
    const auto& m = families.at(0).metric.at(0).summary;
    return {m.sample_count, m.sample_sum};
  }
};

// A flush counts itself after it has answered its waiters: what a test
// reads once the answers arrived may lag for a moment (10 s at most here).
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(FlusherTest, WaitersThatGatherDuringAFlushShareTheNext) {
  FakeSteps fake;
  Instruments inst;
  Answers answers;
  auto flusher = std::make_unique<Flusher>(1h, fake.Script(), inst.get());
  fake.Hold(true);
  flusher->WhenStored(answers.Waiter());
  ASSERT_TRUE(fake.WaitInside(1));  // the first flush runs, held
  for (int i = 0; i < 10; ++i) flusher->WhenStored(answers.Waiter());
  fake.Hold(false);
  EXPECT_EQ(answers.WaitFor(11), std::vector<std::string>(11, ""));
  EXPECT_EQ(fake.Appends(), 2);
  EXPECT_EQ(fake.Fronts(), 0) << "the front waits for a tick, a Sync or the stop";
  EXPECT_TRUE(eventually([&] { return Instruments::CountAndSum(inst.requests).first >= 2; }));
  EXPECT_EQ(inst.flushes.Value(), 2);
  EXPECT_EQ(Instruments::CountAndSum(inst.requests), (std::pair<uint64_t, double>{2, 11}));
  EXPECT_EQ(Instruments::CountAndSum(inst.duration).first, 2u);
  flusher.reset();
  EXPECT_EQ(fake.Fronts(), 1) << "the stop stores the front";
}

// Without the gather the four that waited during the first flush would be
// flushed at once, and the answered client's next push by a third flush.
TEST(FlusherTest, TheNextFlushWaitsForTheClientsTheLastOneAnswered) {
  FakeSteps fake;
  Instruments inst;
  Answers answers;
  Flusher flusher(1h, fake.Script(), inst.get(), /*gatherCap=*/1h);
  fake.Hold(true);
  flusher.WhenStored(answers.Waiter());
  ASSERT_TRUE(fake.WaitInside(1));
  for (int i = 0; i < 4; ++i) flusher.WhenStored(answers.Waiter());
  // The gather lasts as long as the flush before it took: 1.5 s here, far
  // more than the look below and the answered client's way back need.
  std::this_thread::sleep_for(1500ms);
  fake.Hold(false);
  answers.WaitFor(1);
  EXPECT_FALSE(fake.WaitInside(2, 300ms)) << "a flush began while the answered client was away";
  flusher.WhenStored(answers.Waiter());
  EXPECT_EQ(answers.WaitFor(6), std::vector<std::string>(6, ""));
  EXPECT_TRUE(eventually([&] { return Instruments::CountAndSum(inst.requests).first >= 2; }));
  EXPECT_EQ(fake.Appends(), 2);
  EXPECT_EQ(Instruments::CountAndSum(inst.requests), (std::pair<uint64_t, double>{2, 6}));
}

TEST(FlusherTest, AFailedFlushAnswersItsWaitersWithTheError) {
  FakeSteps fake;
  Instruments inst;
  Answers answers;
  Flusher flusher(1h, fake.Script(), inst.get());
  fake.FailNextAppend(Error("msync: Input/output error"));
  flusher.WhenStored(answers.Waiter());
  answers.WaitFor(1);
  flusher.WhenStored(answers.Waiter());  // the next flush succeeds
  EXPECT_EQ(answers.WaitFor(2), (std::vector<std::string>{"msync: Input/output error", ""}));
  EXPECT_TRUE(eventually([&] { return inst.failures.load() >= 1; }));
  EXPECT_EQ(inst.failures.load(), 1);

  fake.FailFront(Error("front: Input/output error"));
  EXPECT_EQ(flusher.Sync().Text(), "front: Input/output error");
  EXPECT_EQ(inst.failures.load(), 2);
}

TEST(FlusherTest, SyncWaitsForAFlushThatBeganAfterIt) {
  FakeSteps fake;
  Instruments inst;
  Answers answers;
  Flusher flusher(1h, fake.Script(), inst.get());
  fake.Hold(true);
  flusher.WhenStored(answers.Waiter());
  ASSERT_TRUE(fake.WaitInside(1));
  std::atomic<bool> synced{false};
  std::thread caller([&] {
    EXPECT_FALSE(flusher.Sync());
    synced = true;
  });
  fake.Hold(false);
  caller.join();
  EXPECT_TRUE(synced.load());
  EXPECT_EQ(fake.Appends(), 2) << "the flush under way began before the Sync";
  EXPECT_EQ(fake.Fronts(), 1);
}

TEST(FlusherTest, ATickFlushesWithoutWaiters) {
  FakeSteps fake;
  Instruments inst;
  Flusher flusher(5ms, fake.Script(), inst.get());
  for (int i = 0; i < 1000 && fake.Fronts() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(fake.Fronts(), 3);
  EXPECT_GE(fake.Appends(), 3);
}

// Ticks keep their pace from start to start: a tick's flush that outlasts
// the interval is followed by the next at once, not an interval after it
// ended (which would widen what a power cut can lose by the slow flush).
TEST(FlusherTest, ATickAfterASlowFlushComesAtOnce) {
  FakeSteps fake;
  Instruments inst;
  fake.Hold(true);
  Flusher flusher(1s, fake.Script(), inst.get());
  ASSERT_TRUE(fake.WaitInside(1));
  std::this_thread::sleep_for(1500ms);  // the next tick is due while this flush runs
  const auto released = std::chrono::steady_clock::now();
  fake.Hold(false);
  ASSERT_TRUE(fake.WaitInside(2));
  EXPECT_LT(std::chrono::steady_clock::now() - released, 500ms)
      << "the next flush waited an interval after the slow one ended";
}

TEST(FlusherTest, TheStopAnswersWhoeverWaits) {
  FakeSteps fake;
  Instruments inst;
  Answers answers;
  auto flusher = std::make_unique<Flusher>(1h, fake.Script(), inst.get());
  fake.Hold(true);
  flusher->WhenStored(answers.Waiter());
  ASSERT_TRUE(fake.WaitInside(1));
  flusher->WhenStored(answers.Waiter());
  std::thread stopper([&] { flusher.reset(); });
  fake.Hold(false);
  stopper.join();
  EXPECT_EQ(answers.WaitFor(2), std::vector<std::string>(2, ""));
}

}  // namespace
}  // namespace kestrel::pagebuffer
