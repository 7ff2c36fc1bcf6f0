// The dispatcher with the Kafka producer and kafka-peer: while the broker is
// down every item goes back to the buffer and the slots come free again;
// once it is back the same items reach the topic. A record too large for
// the client is set aside, and the others arrive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "internal/dispatcher/dispatcher.h"
#include "internal/producer/kafka/producer.h"
#include "internal/producer/kafka/test_support.h"
#include "internal/producer/setaside.h"
#include "kit/sys/fd.h"
#include "kit/sys/mutex.h"
#include "tools/peer_process.h"

namespace kestrel::dispatcher {
namespace {

using namespace std::chrono_literals;

// Holds what the dispatcher appends; the test hands it back as the buffer's
// delivery task would.
class ListBuffer final : public buffer::Buffer {
 public:
  // Every item held, handed over as a batch of the delivery task.
  std::vector<buffer::Item> TakeAll() {
    sys::MutexLock lock(mu_);
    std::vector<buffer::Item> batch;
    for (std::string& s : items_) batch.push_back({0, std::move(s), {}});
    items_.clear();
    return batch;
  }
  Error Enqueue(std::string_view item) override {
    sys::MutexLock lock(mu_);
    items_.emplace_back(item);
    return Error();
  }
  Error EnqueueBatch(std::span<const std::string_view> items) override {
    sys::MutexLock lock(mu_);
    items_.insert(items_.end(), items.begin(), items.end());
    return Error();
  }
  // A copy goes back to the list like any append; its first append time
  // is not kept.
  Error EnqueueAgain(std::string_view item, buffer::AppendTime) override { return Enqueue(item); }
  void FreeSubscribe() override {}
  int64_t Size() const override {
    sys::MutexLock lock(mu_);
    return static_cast<int64_t>(items_.size());
  }
  Error Subscribe(buffer::Subscriber) override { return Error(); }
  // The list keeps nothing once handed over: a settle has nothing to move.
  void Settle(int64_t) override {}
  int64_t OldestAppendTime() override { return -1; }
  std::chrono::steady_clock::time_point LastAppendFailure() const override { return {}; }
  buffer::SyncPolicy Policy() const override { return buffer::SyncPolicy::kNone; }
  void WhenStored(buffer::Stored done) override { done(Error()); }
  Error Sync() override { return Error(); }
  Error Persist() override { return Error(); }
  const std::string& Identity() const override {
    static const std::string kNone;
    return kNone;
  }

 private:
  mutable sys::Mutex mu_;
  std::vector<std::string> items_ GUARDED_BY(mu_);
};

// Every send has reported within `timeout`, as the shutdown waits for them.
bool allSendsEnded(Dispatcher& d, std::chrono::milliseconds timeout) {
  return d.WaitIdleUntil(std::chrono::steady_clock::now() + timeout) == 0;
}

TEST(DispatcherWithKafka, ItemsCycleWhileTheBrokerIsDownAndArriveWhenItReturns) {
  auto peer = tools::PeerProcess::Start(KAFKA_PEER, {"-topic", "events"});
  ASSERT_TRUE(peer) << peer.error().Text();
  kafka::Options settings;
  settings.acks = 1;
  settings.brokers = {peer->Bootstrap()};
  settings.client = {{"message.timeout.ms", "1000"}, {"reconnect.backoff.max.ms", "200"}, {"log_level", "0"}};
  kafka::testing::Metrics metrics;
  auto producer = kafka::Producer::New(settings, "events", metrics.m);
  ASSERT_TRUE(producer) << producer.error().Text();

  const std::string logPath = ::testing::TempDir() + "dispatcher-kafka-" + std::to_string(getpid());
  sys::Fd log(::open(logPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0644));
  ListBuffer buffer;
  constexpr int kSlots = 8;
  // The sends back off while the cluster refuses them, here for at most
  // 200 ms: a record lives 1 s in this test, and a lone one sent every 10 s
  // may time out again and again before the client has seen the broker back.
  auto dispatcher =
      Dispatcher::New(DispatcherDeps{kSlots, **producer, logger::Logger::ToFd(log.get(), logger::Level::kInfo), buffer},
                      Backoff{.clusterFirst = 50ms, .clusterMax = 200ms});
  ASSERT_TRUE(dispatcher);

  ASSERT_EQ(*peer->Command("down 1"), "ok");
  std::vector<std::string> items;
  for (int i = 0; i < 20; ++i) items.push_back("item-" + std::to_string(i));
  for (size_t i = 0; i < items.size(); ++i) (*dispatcher)->Dispatch(static_cast<int64_t>(i), items[i], Error());
  ASSERT_TRUE(allSendsEnded(**dispatcher, 15s));
  EXPECT_EQ(buffer.Size(), 20);  // every item back in the buffer, none lost
  EXPECT_EQ(metrics.Counter("produce_errors"), 20);

  ASSERT_EQ(*peer->Command("up 1"), "ok");
  // Hand the buffer's items over again, in batches as the buffer's delivery
  // task does, until it stays empty.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<buffer::Item> batch = buffer.TakeAll();
    (*dispatcher)->DispatchBatch(batch);
    ASSERT_TRUE(allSendsEnded(**dispatcher, 15s));
    if (buffer.Size() == 0) break;
  }
  EXPECT_EQ(buffer.Size(), 0);
  auto got = kafka::testing::ReadBack(peer->Bootstrap(), "events", 1, items.size(), 10s);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), std::set<std::string>(items.begin(), items.end()));
  (void)log.Close();
  std::remove(logPath.c_str());
}

// A record the client refuses for good (past its message.max.bytes): kept
// once by the set-aside, never back in the buffer, while the others reach
// the topic; a record's own refusal says nothing of the cluster.
TEST(DispatcherWithKafka, ARecordTooLargeForTheClientIsSetAsideAndTheRestArrive) {
  auto peer = tools::PeerProcess::Start(KAFKA_PEER, {"-topic", "events"});
  ASSERT_TRUE(peer) << peer.error().Text();
  kafka::Options settings;
  settings.brokers = {peer->Bootstrap()};
  settings.client = {{"message.max.bytes", "1000"}, {"log_level", "0"}};
  kafka::testing::Metrics metrics;
  auto producer = kafka::Producer::New(settings, "events", metrics.m);
  ASSERT_TRUE(producer) << producer.error().Text();

  const std::string logPath = ::testing::TempDir() + "dispatcher-kafka-aside-" + std::to_string(getpid());
  sys::Fd log(::open(logPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0644));
  sys::Mutex keptMu;
  std::vector<std::string> kept;
  producer::SetAside setAside(
      [&](std::string_view item, std::string_view reason, std::string_view detail) {
        sys::MutexLock lock(keptMu);
        kept.push_back(std::string(reason) + ": " + std::string(detail) + ": " + std::to_string(item.size()));
        return Error();
      },
      logger::Logger::ToFd(log.get(), logger::Level::kInfo));
  ListBuffer buffer;
  auto dispatcher = Dispatcher::New(DispatcherDeps{.slotCount = 4,
                                                   .producer = **producer,
                                                   .log = logger::Logger::ToFd(log.get(), logger::Level::kInfo),
                                                   .buffer = buffer,
                                                   .setAside = &setAside});
  ASSERT_TRUE(dispatcher);

  std::vector<std::string> small;
  std::vector<buffer::Item> batch;
  for (int i = 0; i < 6; ++i) {
    if (i == 2) {
      batch.push_back({i, std::string(2000, 'x'), {}});
      continue;
    }
    small.push_back("item-" + std::to_string(i));
    batch.push_back({i, small.back(), {}});
  }
  (*dispatcher)->DispatchBatch(batch);
  ASSERT_TRUE(allSendsEnded(**dispatcher, 15s));
  {
    sys::MutexLock lock(keptMu);
    EXPECT_EQ(kept, std::vector<std::string>{"too_large: Broker: Message size too large: 2000"});
  }
  EXPECT_EQ(setAside.Count(producer::RecordReason::kTooLarge), 1u);
  EXPECT_EQ(buffer.Size(), 0) << "nothing went back to the queue";
  EXPECT_EQ((*producer)->Refusing(), "");
  auto got = kafka::testing::ReadBack(peer->Bootstrap(), "events", 1, small.size(), 10s);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), std::set<std::string>(small.begin(), small.end()));
  (void)log.Close();
  std::remove(logPath.c_str());
}

}  // namespace
}  // namespace kestrel::dispatcher
