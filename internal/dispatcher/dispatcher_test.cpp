// Dispatcher: slots bound the sends in flight and come back on every exit,
// an item is settled once delivered or back at the buffer's tail (with one
// error record), an item that the buffer refuses too stays unsettled and is
// sent again, sends that fail at once are paced by a bounded backoff that
// the first success resets, a record Kafka refuses for good is set aside
// rather than cycled (once refused alone, when a broker's report refused it
// in a batch), refusals of the whole topic pace the sends until a delivery,
// and the stop leaves open items unsettled.
#include "internal/dispatcher/dispatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <limits>
#include <numeric>
#include <thread>

#include "internal/avro/binary.h"
#include "internal/buffer/fake_buffer.h"
#include "internal/producer/mock/producer.h"
#include "internal/producer/setaside.h"
#include "kit/sys/fd.h"
#include "kit/sys/mutex.h"

namespace kestrel::dispatcher {
namespace {

using namespace std::chrono_literals;

using buffer::FakeBuffer;

// Completes each send as scripted: at once with an outcome, or later when
// the test says so (from another thread, as the delivery thread would).
class ScriptedProducer final : public producer::KafkaProducer {
 public:
  void ProduceAsync(const logger::Logger&, std::span<const uint8_t> value, producer::Delivery& done) override {
    std::string v(reinterpret_cast<const char*>(value.data()), value.size());
    if (atOnce) {
      done.Delivered(atOnceError);
      return;
    }
    sys::MutexLock lock(mu_);
    pending_.push_back({&done, v});
  }
  void ProduceBatch(const logger::Logger& log, std::span<const producer::Outgoing> sends) override {
    {
      sys::MutexLock lock(mu_);
      batchSizes_.push_back(sends.size());
      for (const producer::Outgoing& o : sends)
        keys_.emplace_back(reinterpret_cast<const char*>(o.key.data()), o.key.size());
    }
    for (const producer::Outgoing& o : sends) ProduceAsync(log, o.value, *o.done);
  }
  void ProduceAlone(const logger::Logger& log, std::span<const uint8_t> value, std::span<const uint8_t>,
                    producer::Delivery& done) override {
    {
      sys::MutexLock lock(mu_);
      alone_.emplace_back(reinterpret_cast<const char*>(value.data()), value.size());
    }
    ProduceAsync(log, value, done);
  }
  // Completes the oldest pending send on a thread of its own.
  void CompleteOne(const Error& err) {
    std::pair<producer::Delivery*, std::string> p;
    {
      sys::MutexLock lock(mu_);
      p = pending_.front();
      pending_.erase(pending_.begin());
    }
    std::thread([d = p.first, err] { d->Delivered(err); }).join();
  }
  size_t Pending() {
    sys::MutexLock lock(mu_);
    return pending_.size();
  }
  // The value of the oldest pending send.
  std::string OldestPending() {
    sys::MutexLock lock(mu_);
    return pending_.front().second;
  }
  // Like the client's purge: every pending send reports at once.
  void PurgeInFlight() override {
    while (Pending() > 0) CompleteOne(Error("Local: Purged in queue"));
  }

  // The key of each send started, in order ("" for none).
  std::vector<std::string> Keys() {
    sys::MutexLock lock(mu_);
    return keys_;
  }

  std::vector<size_t> Batches() {
    sys::MutexLock lock(mu_);
    return batchSizes_;
  }
  // The value of each send started alone, in order.
  std::vector<std::string> Alone() {
    sys::MutexLock lock(mu_);
    return alone_;
  }
  // Waits (bounded) until `n` sends are pending.
  bool WaitPending(size_t n) {
    for (int i = 0; i < 500 && Pending() != n; ++i) std::this_thread::sleep_for(10ms);
    return Pending() == n;
  }

  // Set while no send is open.
  bool atOnce = false;
  Error atOnceError;

 private:
  sys::Mutex mu_;
  std::vector<std::pair<producer::Delivery*, std::string>> pending_ GUARDED_BY(mu_);
  std::vector<size_t> batchSizes_ GUARDED_BY(mu_);  // the size of each ProduceBatch call
  std::vector<std::string> keys_ GUARDED_BY(mu_);
  std::vector<std::string> alone_ GUARDED_BY(mu_);
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = ::testing::TempDir() + "dispatcher-" + std::to_string(getpid()) + ".log";
    fd_ = sys::Fd(::open(logPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0644));
  }
  void TearDown() override {
    (void)fd_.Close();
    std::remove(logPath_.c_str());
  }
  std::unique_ptr<Dispatcher> make(producer::KafkaProducer& p, int32_t n,
                                   Backoff backoff = Backoff{5ms, 20ms, 5ms, 20ms}, record::Shape shape = {}) {
    auto d = Dispatcher::New(
        DispatcherDeps{n, p, logger::Logger::ToFd(fd_.get(), logger::Level::kInfo), buffer_, std::move(shape), latency_,
                       setAside_},
        backoff, [this](const Error& e) { stops_.push_back(e.Text()); },
        [this](std::chrono::milliseconds d) { sleeps_.push_back(d.count()); });
    EXPECT_TRUE(d);
    return std::move(d).value();
  }
  std::vector<std::string> logLines() {
    std::ifstream in(logPath_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // No send is open: every slot is free now.
  static bool allFree(Dispatcher& d) { return d.WaitIdleUntil(std::chrono::steady_clock::now()) == 0; }

  // A set-aside whose keeper records what it kept ("item|reason|detail"),
  // or refuses while refuseKeep_ is set; the dispatchers make() builds use it.
  producer::SetAside& useSetAside() {
    ownSetAside_ = std::make_unique<producer::SetAside>(
        [this](std::string_view item, std::string_view reason, std::string_view detail) {
          sys::MutexLock lock(keptMu_);
          if (refuseKeep_) return Error("disk full");
          kept_.push_back(std::string(item) + "|" + std::string(reason) + "|" + std::string(detail));
          return Error();
        },
        logger::Logger::ToFd(fd_.get(), logger::Level::kInfo), [this](const Error& e) { stops_.push_back(e.Text()); });
    setAside_ = ownSetAside_.get();
    return *ownSetAside_;
  }
  std::vector<std::string> kept() {
    sys::MutexLock lock(keptMu_);
    return kept_;
  }
  void refuseKeep(bool refuse) {
    sys::MutexLock lock(keptMu_);
    refuseKeep_ = refuse;
  }

  FakeBuffer buffer_;
  metrics::AtomicHistogram* latency_ = nullptr;  // observed by the dispatchers make() builds
  producer::SetAside* setAside_ = nullptr;       // used by the dispatchers make() builds
  std::unique_ptr<producer::SetAside> ownSetAside_;
  sys::Mutex keptMu_;
  std::vector<std::string> kept_ GUARDED_BY(keptMu_);
  bool refuseKeep_ GUARDED_BY(keptMu_) = false;
  std::string logPath_;
  sys::Fd fd_;
  std::vector<std::string> stops_;
  std::vector<int64_t> sleeps_;
};

TEST_F(DispatcherTest, RefusesFewerThanOneSlot) {
  mock::Producer mock("mockTopic");
  auto d = Dispatcher::New(DispatcherDeps{0, mock, logger::Logger::ToFd(fd_.get(), logger::Level::kInfo), buffer_});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "a dispatcher needs at least 1 send slot, got 0");
}

TEST_F(DispatcherTest, MockProducerDrainsEverythingAndFreesEverySlot) {
  mock::Producer mock("mockTopic");
  auto d = make(mock, 3);
  buffer::Subscriber cb = d->Callback();
  // Batches of 1 to 7 items, as the buffer's delivery task hands them over.
  for (int i = 0; i < 100;) {
    std::vector<buffer::Item> batch;
    for (int k = 0; k < 1 + i % 7 && i < 100; ++k, ++i) batch.push_back({i, "item-" + std::to_string(i), {}});
    cb(batch);
  }
  EXPECT_TRUE(buffer_.Appended().empty());
  std::vector<int64_t> all(100);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(buffer_.Settled(), all);
  EXPECT_TRUE(logLines().empty());
  EXPECT_TRUE(allFree(*d));
  EXPECT_TRUE(sleeps_.empty());
}

// The shape is applied at send time only: Kafka sees the framed value and
// the key, the buffer gets the bare item back, on the batch path and on a
// single send alike.
TEST_F(DispatcherTest, ShapeFramesAndKeysSendsButTheBufferGetsTheBareItem) {
  Result<record::Shape> shape =
      record::Shape::New({.registryId = 9, .keyField = "ah"}, R"({"type": "record", "name": "E",
      "fields": [{"name": "ab", "type": "long"}, {"name": "ah", "type": "string"}]})");
  ASSERT_TRUE(shape) << shape.error().Text();
  const auto datum = [](int64_t ab, std::string_view ah) {
    std::string d;
    avro::AppendLong(&d, ab);
    avro::AppendBytes(&d, ah);
    return d;
  };
  const std::string frame("\x00\x00\x00\x00\x09", 5);
  ScriptedProducer p;
  auto d = make(p, 2, Backoff{5ms, 20ms, 5ms, 20ms}, *shape);
  std::vector<buffer::Item> batch{{0, datum(1, "user-1"), {}}, {1, datum(2, ""), {}}};
  d->DispatchBatch(batch);
  batch.clear();  // the buffer's copies go once the call returned
  EXPECT_EQ(p.Keys(), (std::vector<std::string>{"user-1", ""})) << "an empty text is no key";
  EXPECT_EQ(p.OldestPending(), frame + datum(1, "user-1"));
  p.CompleteOne(Error("Local: Message timed out"));
  p.CompleteOne(Error());
  EXPECT_EQ(buffer_.Appended(), std::vector<std::string>{datum(1, "user-1")});

  d->Dispatch(2, datum(3, "user-3"), Error());
  EXPECT_EQ(p.Keys().back(), "user-3");
  EXPECT_EQ(p.OldestPending(), frame + datum(3, "user-3"));
  p.CompleteOne(Error());
  EXPECT_EQ(buffer_.Settled(), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_TRUE(allFree(*d));
}

// Only a delivered item this process appended is observed, from its first
// append: a refused one goes back to the buffer with its first append's time
// and counts from there once its copy is delivered.
TEST_F(DispatcherTest, DeliveryLatencyCountsDeliveredItemsFromTheirFirstAppend) {
  metrics::AtomicHistogram latency("latency", "", {0.5, 10});
  latency_ = &latency;
  ScriptedProducer p;
  auto d = make(p, 3);
  const auto stampAgo = [](std::chrono::milliseconds ago) {
    const auto at = std::chrono::steady_clock::now().time_since_epoch() - ago;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at).count();
  };
  const buffer::AppendTime refusedAt{1'700'000'000, stampAgo(2000ms)};
  std::vector<buffer::Item> batch{{0, "fresh", {1'700'000'000, stampAgo(100ms)}},
                                  {1, "found at start", {1'600'000'000, 0}},
                                  {2, "refused", refusedAt}};
  d->DispatchBatch(batch);
  p.CompleteOne(Error());
  p.CompleteOne(Error());
  p.CompleteOne(Error("Local: Message timed out"));
  ASSERT_EQ(buffer_.AgainTimes().size(), 1u);
  EXPECT_EQ(buffer_.AgainTimes()[0].unixSeconds, refusedAt.unixSeconds);
  EXPECT_EQ(buffer_.AgainTimes()[0].stamp, refusedAt.stamp);
  // The copy, as the buffer hands it over later.
  d->Dispatch(3, "refused", Error(), buffer_.AgainTimes()[0]);
  p.CompleteOne(Error());

  const auto families = latency.Collect();
  ASSERT_EQ(families.size(), 1u);
  const auto& h = families[0].metric.at(0).histogram;
  EXPECT_EQ(h.sample_count, 2u);
  ASSERT_EQ(h.bucket.size(), 3u);
  EXPECT_EQ(h.bucket[0].cumulative_count, 1u) << "fresh: 0.1 s";
  EXPECT_EQ(h.bucket[1].cumulative_count, 2u) << "refused, then delivered: 2 s from its first append";
  EXPECT_EQ(h.bucket[2].cumulative_count, 2u);
  EXPECT_GE(h.sample_sum, 2.1);
  EXPECT_EQ(buffer_.Settled(), (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_TRUE(allFree(*d));
}

TEST_F(DispatcherTest, SlotsBoundSendsInFlightAndFailuresGoBackToTheBuffer) {
  ScriptedProducer p;
  auto d = make(p, 2);
  d->Dispatch(0, "a", Error());
  d->Dispatch(1, "b", Error());
  // The third waits for a slot, as does the buffer's delivery task.
  auto third = std::async(std::launch::async, [&] { d->Dispatch(2, "c", Error()); });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);

  p.CompleteOne(Error("Local: Message timed out"));
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(buffer_.Appended(), std::vector<std::string>{"a"});
  EXPECT_EQ(buffer_.Settled(), std::vector<int64_t>{0}) << "settled once its copy is at the tail";
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=error msg=\"could not ingest data into Kafka\" "
                          "error=\"Local: Message timed out\""),
            std::string::npos)
      << lines[0];

  p.CompleteOne(Error());
  p.CompleteOne(Error());
  EXPECT_EQ(buffer_.Appended().size(), 1u);
  EXPECT_EQ(buffer_.Settled(), (std::vector<int64_t>{0, 1, 2}));
  // The shutdown's acquisition of every slot succeeds once nothing is in flight.
  EXPECT_TRUE(allFree(*d));
  EXPECT_TRUE(sleeps_.empty());  // failures after a wait are paced by the client
}

// Kafka refuses the item and the buffer cannot take it back (a full disk):
// the item is neither dropped nor settled, and the process goes on. The
// send keeps its slot and is tried again after a pause, then appended again
// if Kafka still refuses it, until one of the two succeeds.
TEST_F(DispatcherTest, AnItemNeitherKafkaNorTheBufferTakesStaysUnsettledAndIsSentAgain) {
  ScriptedProducer p;
  auto d = make(p, 1);
  buffer_.Refuse(true);
  d->Dispatch(7, "kept", Error());
  p.CompleteOne(Error("Broker: Not enough in-sync replicas"));
  EXPECT_TRUE(stops_.empty());
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("msg=\"could not send data back to local queue\" error=\"disk full\""), std::string::npos);
  EXPECT_TRUE(buffer_.Settled().empty());
  EXPECT_EQ(d->WaitIdleUntil(std::chrono::steady_clock::now()), 1) << "the send keeps its slot";

  // Tried again, refused by both again, tried again: then Kafka takes it.
  const auto waitPending = [&] {
    for (int i = 0; i < 500 && p.Pending() == 0; ++i) std::this_thread::sleep_for(10ms);
    return p.Pending() == 1;
  };
  ASSERT_TRUE(waitPending());
  EXPECT_EQ(p.OldestPending(), "kept");
  p.CompleteOne(Error("Local: Message timed out"));
  ASSERT_TRUE(waitPending());
  p.CompleteOne(Error());
  EXPECT_EQ(buffer_.Settled(), std::vector<int64_t>{7});
  EXPECT_TRUE(buffer_.Appended().empty());
  EXPECT_EQ(logLines().size(), 4u);
  EXPECT_TRUE(allFree(*d));
}

TEST_F(DispatcherTest, ItemsThatCouldNotBeReadAreSkipped) {
  ScriptedProducer p;
  auto d = make(p, 1);
  d->Dispatch(3, "", Error("damaged index item 3"));
  EXPECT_EQ(p.Pending(), 0u);
  EXPECT_TRUE(allFree(*d));
}

// The stop: the item waiting for a slot is not sent, sends in flight are
// purged and those waiting for a retry give up; every slot comes back and
// none of their items is settled, so the next start sends them all.
TEST_F(DispatcherTest, StopLeavesEveryOpenItemUnsettledAndFreesEverySlot) {
  ScriptedProducer p;
  auto d = make(p, 2, Backoff{5ms, 20ms, 10s, 10s});
  buffer_.Refuse(true);
  d->Dispatch(0, "waits for a retry", Error());
  p.CompleteOne(Error("Local: Message timed out"));
  d->Dispatch(1, "in flight", Error());
  auto held = std::async(std::launch::async, [&] { d->Dispatch(2, "held", Error()); });
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);

  d->StopIntake();
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(p.Pending(), 1u) << "the held item was not sent";
  d->Dispatch(3, "after the stop", Error());
  EXPECT_EQ(p.Pending(), 1u);

  const size_t linesBefore = logLines().size();
  d->Abandon();
  EXPECT_TRUE(allFree(*d));
  EXPECT_TRUE(buffer_.Settled().empty());
  EXPECT_EQ(logLines().size(), linesBefore) << "purged sends are not failures to report";
}

// Send records are made as sends need them: a slot count far beyond what
// memory could hold in records costs nothing until sends are in flight.
TEST_F(DispatcherTest, AHugeSlotCountCostsNothingUpFront) {
  mock::Producer mock("mockTopic");
  constexpr int32_t kHuge = std::numeric_limits<int32_t>::max();
  auto d = make(mock, kHuge);
  d->Dispatch(0, "x", Error());
  EXPECT_EQ(buffer_.Settled(), std::vector<int64_t>{0});
}

std::vector<buffer::Item> itemsFrom(int64_t first, int n) {
  std::vector<buffer::Item> items;
  for (int64_t i = first; i < first + n; ++i) items.push_back({i, "item-" + std::to_string(i), {}});
  return items;
}

// A batch larger than the free slots: the free ones start together, the
// rest one by one as slots come back; each item is sent once, in order.
TEST_F(DispatcherTest, ABatchStartsWhatTheFreeSlotsAllowAndWaitsForTheRest) {
  ScriptedProducer p;
  auto d = make(p, 3);
  std::vector<buffer::Item> batch = itemsFrom(10, 5);
  auto dispatching = std::async(std::launch::async, [&] { d->DispatchBatch(batch); });
  EXPECT_EQ(dispatching.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(p.Batches(), std::vector<size_t>{3});
  p.CompleteOne(Error());
  p.CompleteOne(Error());
  ASSERT_EQ(dispatching.wait_for(5s), std::future_status::ready);
  while (p.Pending() > 0) p.CompleteOne(Error());
  EXPECT_EQ(buffer_.Settled(), (std::vector<int64_t>{10, 11, 12, 13, 14}));
  const std::vector<size_t> batches = p.Batches();
  EXPECT_EQ(std::accumulate(batches.begin(), batches.end(), size_t{0}), 5u);
  EXPECT_TRUE(allFree(*d));
}

// The stop while a batch waits for slots: what has not started stays
// unsettled, and its slot-less items are never sent.
TEST_F(DispatcherTest, StopDuringABatchLeavesTheRestUnsettled) {
  ScriptedProducer p;
  auto d = make(p, 2);
  std::vector<buffer::Item> batch = itemsFrom(0, 6);
  auto dispatching = std::async(std::launch::async, [&] { d->DispatchBatch(batch); });
  EXPECT_EQ(dispatching.wait_for(100ms), std::future_status::timeout);
  d->StopIntake();
  ASSERT_EQ(dispatching.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(p.Pending(), 2u);
  d->Abandon();
  EXPECT_TRUE(buffer_.Settled().empty());
  EXPECT_TRUE(allFree(*d));
}

// Sends failing at once are paced the same way whether the items come one
// by one or in a batch.
TEST_F(DispatcherTest, SendsFailingAtOnceInABatchBackOffOneByOne) {
  ScriptedProducer p;
  p.atOnce = true;
  p.atOnceError = Error("Broker: Message size too large");
  auto d = make(p, 4);
  std::vector<buffer::Item> first = itemsFrom(0, 1);
  d->DispatchBatch(first);
  std::vector<buffer::Item> rest = itemsFrom(1, 5);
  d->DispatchBatch(rest);
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{5, 10, 20, 20, 20}));
  EXPECT_EQ(buffer_.Appended().size(), 6u);
  p.atOnceError = Error();
  std::vector<buffer::Item> after = itemsFrom(6, 3);
  d->DispatchBatch(after);  // the first is paced, then a batch again
  EXPECT_EQ(sleeps_.size(), 6u);
  EXPECT_EQ(p.Batches().back(), 2u);
  EXPECT_EQ(buffer_.Settled().size(), 9u);
  EXPECT_TRUE(allFree(*d));
}

TEST_F(DispatcherTest, SendsFailingAtOnceBackOffBoundedAndResetOnSuccess) {
  ScriptedProducer p;
  p.atOnce = true;
  p.atOnceError = Error("Broker: Message size too large");
  auto d = make(p, 4);
  for (int i = 0; i < 6; ++i) d->Dispatch(i, "x", Error());
  // No pause before the first; then 5, 10, 20 and at most 20 ms.
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{5, 10, 20, 20, 20}));
  EXPECT_EQ(buffer_.Appended().size(), 6u);

  p.atOnceError = Error();
  d->Dispatch(6, "y", Error());  // still paced: the last send failed at once
  d->Dispatch(7, "z", Error());
  EXPECT_EQ(sleeps_.size(), 6u);  // the success reset the backoff
  EXPECT_TRUE(allFree(*d));
}

// A record Kafka will never take, refused at once by the client or in the
// broker's reports (of its batch, then of it alone): kept once (the bare
// item, with its reason and the client's text), counted, settled, and never
// sent again nor paced.
TEST_F(DispatcherTest, ARecordKafkaRefusesForGoodIsKeptOnceAndSettled) {
  struct Case {
    bool atOnce;
    Error refused;
    const char* reason;
    producer::RecordReason counted;
  };
  const Case cases[] = {
      {true, Error("Broker: Message size too large", RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE), "too_large",
       producer::RecordReason::kTooLarge},
      {false, Error("Broker: Message size too large", RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE), "too_large",
       producer::RecordReason::kTooLarge},
      {false, Error("Broker: Broker failed to validate record", RD_KAFKA_RESP_ERR_INVALID_RECORD), "invalid_record",
       producer::RecordReason::kInvalid},
      {false, Error("Broker: Policy violation", RD_KAFKA_RESP_ERR_POLICY_VIOLATION), "policy_violation",
       producer::RecordReason::kPolicy},
  };
  producer::SetAside& setAside = useSetAside();
  const std::string frame("\x00\x00\x00\x00\x09", 5);
  Result<record::Shape> shape = record::Shape::New({.registryId = 9, .keyField = ""}, R"({"type": "record", "name": "E",
      "fields": [{"name": "ab", "type": "long"}, {"name": "ah", "type": "string"}]})");
  ASSERT_TRUE(shape) << shape.error().Text();
  int64_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused.Text() + (c.atOnce ? ", at once" : ", reported"));
    ScriptedProducer p;
    p.atOnce = c.atOnce;
    p.atOnceError = c.refused;
    auto d = make(p, 2, Backoff{5ms, 20ms, 5ms, 20ms}, *shape);
    const uint64_t before = setAside.Count(c.counted);
    const std::string item = "item-" + std::to_string(index);
    std::vector<buffer::Item> batch{{index, item, {}}};
    d->DispatchBatch(batch);
    if (c.atOnce) {
      EXPECT_TRUE(p.Alone().empty()) << "refused by the client: the record itself";
    } else {
      p.CompleteOne(c.refused);
      ASSERT_TRUE(p.WaitPending(1));
      EXPECT_EQ(p.Alone(), std::vector<std::string>{frame + item});
      p.CompleteOne(c.refused);
    }
    EXPECT_EQ(kept().back(), item + "|" + c.reason + "|" + c.refused.Text()) << "the bare item, without the frame";
    EXPECT_EQ(setAside.Count(c.counted), before + 1);
    EXPECT_EQ(buffer_.Settled().back(), index);
    ++index;
    std::vector<buffer::Item> next{{index, "next", {}}};
    p.atOnce = false;
    d->DispatchBatch(next);
    EXPECT_EQ(p.OldestPending(), frame + "next") << "the refused record is not sent again";
    p.CompleteOne(Error());
    ++index;
    EXPECT_EQ(p.Pending(), 0u);
    EXPECT_TRUE(allFree(*d));
  }
  EXPECT_EQ(kept().size(), std::size(cases));
  EXPECT_TRUE(buffer_.Appended().empty());
  EXPECT_EQ(buffer_.Settled().size(), 2 * std::size(cases));
  EXPECT_TRUE(sleeps_.empty()) << "a record set aside costs the others no pause";
  EXPECT_TRUE(stops_.empty());
}

// A broker refuses a whole batch for one record in it, with the same code
// for every record of it: a record refused so in the report is sent once
// more alone, its item unsettled meanwhile; what that send meets decides.
// Delivered, it is settled and not kept; refused again, it is kept; any
// other failure takes the normal path (back to the buffer).
TEST_F(DispatcherTest, ARecordRefusedInABatchIsSentOnceMoreAlone) {
  struct Case {
    const char* name;
    Error alone;
    size_t kept;
    size_t appended;
  };
  const Error tooLarge("Broker: Message size too large", RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
  const Case cases[] = {
      {"delivered alone", Error(), 0, 0},
      {"refused alone", tooLarge, 1, 0},
      {"timed out alone", Error("Local: Message timed out", RD_KAFKA_RESP_ERR__MSG_TIMED_OUT), 0, 1},
  };
  useSetAside();
  int64_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t keptBefore = kept().size();
    const size_t appendedBefore = buffer_.Appended().size();
    const size_t settledBefore = buffer_.Settled().size();
    ScriptedProducer p;
    auto d = make(p, 2);
    std::vector<buffer::Item> batch{{index, "small", {}}, {index + 1, "large", {}}};
    d->DispatchBatch(batch);
    p.CompleteOne(tooLarge);
    p.CompleteOne(tooLarge);
    ASSERT_TRUE(p.WaitPending(2));
    EXPECT_EQ(p.Alone(), (std::vector<std::string>{"small", "large"}));
    EXPECT_EQ(buffer_.Settled().size(), settledBefore) << "unsettled while they go alone";
    p.CompleteOne(c.alone);   // small
    p.CompleteOne(tooLarge);  // large: refused alone too
    EXPECT_EQ(p.Alone().size(), 2u) << "alone once";
    const std::vector<std::string> all = kept();
    const std::vector<std::string> keptNow(all.begin() + static_cast<ptrdiff_t>(keptBefore), all.end());
    ASSERT_EQ(keptNow.size(), 1 + c.kept);
    EXPECT_EQ(
        std::count_if(keptNow.begin(), keptNow.end(), [](const std::string& k) { return k.starts_with("large|"); }), 1);
    EXPECT_EQ(buffer_.Appended().size() - appendedBefore, c.appended);
    const std::vector<int64_t> settled = buffer_.Settled();
    EXPECT_EQ(std::count(settled.begin(), settled.end(), index), 1);
    EXPECT_EQ(std::count(settled.begin(), settled.end(), index + 1), 1);
    EXPECT_TRUE(allFree(*d));
    index += 2;
  }
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(stops_.empty());
}

// The stop while a send refused in its batch waits to go alone (or has just
// gone): Abandon gives it up, its item stays unsettled, nothing is kept and
// its slot comes back.
TEST_F(DispatcherTest, StopWhileASendWaitsToGoAloneLeavesItUnsettled) {
  useSetAside();
  ScriptedProducer p;
  auto d = make(p, 2);
  d->Dispatch(0, "small", Error());
  d->StopIntake();
  p.CompleteOne(Error("Broker: Message size too large", RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE));
  d->Abandon();
  EXPECT_EQ(d->WaitIdleUntil(std::chrono::steady_clock::now() + 5s), 0);
  EXPECT_EQ(p.Pending(), 0u);
  EXPECT_TRUE(buffer_.Settled().empty());
  EXPECT_TRUE(buffer_.Appended().empty());
  EXPECT_TRUE(kept().empty());
}

// The keeper fails (a full disk): the record stays unsettled and keeps its
// slot, and is sent again after the retry pause; kept then, it is settled.
TEST_F(DispatcherTest, ARecordTheKeeperRefusesStaysUnsettledAndIsTriedAgain) {
  useSetAside();
  refuseKeep(true);
  ScriptedProducer p;
  auto d = make(p, 1);
  const Error tooLarge("Broker: Message size too large", RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
  d->Dispatch(7, "big", Error());
  p.CompleteOne(tooLarge);
  ASSERT_TRUE(p.WaitPending(1));  // alone
  p.CompleteOne(tooLarge);
  EXPECT_TRUE(buffer_.Settled().empty());
  EXPECT_TRUE(kept().empty());
  EXPECT_EQ(d->WaitIdleUntil(std::chrono::steady_clock::now()), 1) << "the send keeps its slot";
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"could not set aside a record Kafka refuses for good\" error=\"disk full\" "
                          "refused=\"Broker: Message size too large\""),
            std::string::npos)
      << lines[0];

  refuseKeep(false);
  for (int i = 0; i < 500 && p.Pending() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(p.Pending(), 1u);
  EXPECT_EQ(p.OldestPending(), "big");
  EXPECT_EQ(p.Alone().size(), 2u) << "still alone";
  p.CompleteOne(tooLarge);
  EXPECT_EQ(kept(), std::vector<std::string>{"big|too_large|Broker: Message size too large"});
  EXPECT_EQ(buffer_.Settled(), std::vector<int64_t>{7});
  EXPECT_TRUE(buffer_.Appended().empty());
  EXPECT_TRUE(allFree(*d));
}

// The topic or the cluster refuses every record (in the reports, or at
// once): each item goes back to the buffer, the next sends are paced one by
// one by a doubling, bounded pause that the first delivery ends, and the
// log gets one note for the reason rather than one line per record.
TEST_F(DispatcherTest, RefusalsOfTheTopicGoBackToTheBufferPacedUntilADelivery) {
  const Error unknownTopic("Broker: Unknown topic or partition", RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
  for (const bool atOnce : {false, true}) {
    SCOPED_TRACE(atOnce ? "at once" : "reported");
    sleeps_.clear();
    const size_t appendedBefore = buffer_.Appended().size();
    const size_t settledBefore = buffer_.Settled().size();
    const size_t linesBefore = logLines().size();
    const int64_t first = atOnce ? 100 : 0;
    ScriptedProducer p;
    p.atOnce = atOnce;
    p.atOnceError = unknownTopic;
    auto d = make(p, 4, Backoff{5ms, 20ms, 5ms, 20ms, 50ms, 200ms});
    for (int64_t i = 0; i < 5; ++i) {
      std::vector<buffer::Item> batch = itemsFrom(first + i, 1);
      d->DispatchBatch(batch);
      if (!atOnce) p.CompleteOne(unknownTopic);
    }
    EXPECT_EQ(sleeps_, (std::vector<int64_t>{50, 100, 200, 200}));
    EXPECT_EQ(buffer_.Appended().size() - appendedBefore, 5u);
    EXPECT_EQ(buffer_.Settled().size() - settledBefore, 5u) << "settled once back at the tail";
    const auto lines = logLines();
    ASSERT_EQ(lines.size() - linesBefore, 1u);
    EXPECT_NE(lines.back().find("msg=\"could not ingest data into Kafka\" error=\"Broker: Unknown topic or partition\" "
                                "records=1"),
              std::string::npos)
        << lines.back();

    p.atOnce = true;  // delivered from now on
    p.atOnceError = Error();
    std::vector<buffer::Item> after = itemsFrom(first + 5, 3);
    d->DispatchBatch(after);  // the first is paced, delivered, then a batch again
    EXPECT_EQ(sleeps_.size(), 5u);
    EXPECT_EQ(p.Batches().back(), 2u);
    EXPECT_EQ(buffer_.Settled().size() - settledBefore, 8u);
    EXPECT_TRUE(allFree(*d));
  }
}

}  // namespace
}  // namespace kestrel::dispatcher
