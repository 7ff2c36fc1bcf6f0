// The Kafka producer against kafka-peer started as a child process: values
// reach the topic, every send is counted once on every path (alone too), failures come
// back as the client's error (and code) within bounded time, a fatal error
// reaches the hook once, a transaction commits with its progress record
// (the reports served by the delivery thread alone), and start-up fails
// fast without a cluster.
#include "internal/producer/kafka/producer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/producer/kafka/test_support.h"
#include "kit/sys/fd.h"
#include "kit/sys/mutex.h"
#include "tools/peer_process.h"

namespace kestrel::kafka {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Counts reports; waits for a number of them with a bound.
class Reports final : public producer::Delivery {
 public:
  // Count and error text change under one lock, so a waiter that wakes sees both for the same
  // report. A success raises only the count; tests compare Count() with Errors().size() to tell
  // whether all sends failed.
  void Delivered(Error err) override {
    sys::MutexLock lock(mu_);
    ++count_;
    if (err) errors_.push_back(err.Text());
    cv_.NotifyAll();
  }
  // The deadline is fixed once, so reports that wake the loop early do not extend the wait. The
  // result comes from the count and not from the wait, so a last report that arrives right at the
  // deadline still passes.
  bool WaitFor(int n, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    sys::MutexLock lock(mu_);
    while (count_ < n && cv_.WaitUntil(mu_, deadline)) {}
    return count_ >= n;
  }
  int Count() {
    sys::MutexLock lock(mu_);
    return count_;
  }
  // Returns a copy made under the lock, so a caller can iterate over it while further reports come
  // in.
  std::vector<std::string> Errors() {
    sys::MutexLock lock(mu_);
    return errors_;
  }

 private:
  sys::Mutex mu_;
  sys::CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> errors_ GUARDED_BY(mu_);
};

// One send, waited for: its report's error. The report is handed over
// under the lock, so the waiter (whose frame owns the Delivery) cannot
// return before Delivered has let go of it. librdkafka reports every send
// within the record's life (message.timeout.ms).
Error sendAndWait(producer::KafkaProducer& p, const logger::Logger& log, std::span<const uint8_t> value) {
  class Waiter final : public producer::Delivery {
   public:
    void Delivered(Error err) override {
      sys::MutexLock lock(mu_);
      err_ = std::move(err);
      done_ = true;
      cv_.NotifyOne();
    }
    Error Wait() {
      sys::MutexLock lock(mu_);
      while (!done_) cv_.Wait(mu_);
      return std::move(err_);
    }

   private:
    sys::Mutex mu_;
    sys::CondVar cv_;
    bool done_ GUARDED_BY(mu_) = false;
    Error err_ GUARDED_BY(mu_);
  } waiter;
  p.ProduceAsync(log, value, waiter);
  return waiter.Wait();
}

class ProducerTest : public ::testing::Test {
 protected:
  // Each test gets its own peer and so starts with an empty topic. The three partitions must match
  // the number passed to ReadBack. If an assertion fails here, gtest skips the test body but still
  // runs TearDown, which therefore checks peer_ first.
  void SetUp() override {
    auto peer = tools::PeerProcess::Start(KAFKA_PEER, {"-topic", "events", "-partitions", "3"});
    ASSERT_TRUE(peer) << peer.error().Text();
    peer_.emplace(std::move(peer).value());
    logPath_ = ::testing::TempDir() + "kafka-producer-" + std::to_string(getpid()) + ".log";
    // All tests of one process share this path, so O_TRUNC drops the lines of the test before.
    logFd_ = sys::Fd(::open(logPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0644));
  }
  // The producer ends first, while the broker it talks to and the log descriptor still exist. The
  // peer's exit status is checked too, so a peer that ended badly fails the test.
  void TearDown() override {
    producer_.reset();
    if (peer_) {
      EXPECT_EQ(peer_->Stop(), 0);
    }
    (void)logFd_.Close();
    std::remove(logPath_.c_str());
  }

  Options settings(Properties client = {}, bool debug = false) {
    Options o;
    o.debug = debug;
    o.acks = 1;
    o.lingerMs = 1;
    o.brokers = {peer_->Bootstrap()};
    o.client = std::move(client);
    return o;
  }
  void start(const Options& s) {
    auto p = Producer::New(s, "events", metrics_.m);
    ASSERT_TRUE(p) << p.error().Text();
    producer_ = std::move(p).value();
  }
  int logLines(const std::string& needle) {
    std::ifstream in(logPath_);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
  }

  std::optional<tools::PeerProcess> peer_;
  // Declared before producer_ and so destroyed after it: the Metrix passed to the producer holds
  // raw pointers to metrics that live here.
  testing::Metrics metrics_;
  std::unique_ptr<Producer> producer_;
  std::string logPath_;
  sys::Fd logFd_;
};

TEST_F(ProducerTest, ValuesFromEveryPathReachTheTopicAndAreCountedOnce) {
  const Options s = settings({}, true);
  ASSERT_NO_FATAL_FAILURE(start(s));
  EXPECT_EQ(metrics_.Counter("produce_requests"), 0);
  const logger::Logger log = logger::Logger::ToFd(logFd_.get(), logger::Level::kDebug);

  constexpr int kThreads = 4, kSyncEach = 25, kAsync = 100;
  std::vector<std::string> values;
  for (int i = 0; i < kThreads * kSyncEach + kAsync; ++i) values.push_back("value-" + std::to_string(i));

  // Some from four threads at once, each waiting for its report.
  std::atomic<int> syncErrors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSyncEach; ++i) {
        if (sendAndWait(*producer_, log, bytes(values[t * kSyncEach + i]))) ++syncErrors;
      }
    });
  }
  // A third of the asynchronous ones one by one, a third in batches of
  // ten, a third alone (the second client's path).
  Reports reports;
  std::vector<producer::Outgoing> batch;
  for (int i = kThreads * kSyncEach; i < static_cast<int>(values.size()); ++i) {
    if (i % 3 == 0) {
      producer_->ProduceAsync(log, bytes(values[i]), reports);
      continue;
    }
    if (i % 3 == 2) {
      producer_->ProduceAlone(log, bytes(values[i]), {}, reports);
      continue;
    }
    batch.push_back({bytes(values[i]), &reports});
    if (batch.size() == 10) {
      producer_->ProduceBatch(log, batch);
      batch.clear();
    }
  }
  producer_->ProduceBatch(log, batch);
  for (auto& th : threads) th.join();
  ASSERT_TRUE(reports.WaitFor(kAsync, 10s));
  EXPECT_EQ(syncErrors.load(), 0);
  EXPECT_TRUE(reports.Errors().empty());

  const double n = static_cast<double>(values.size());
  EXPECT_EQ(metrics_.Counter("produce_requests"), n);
  EXPECT_EQ(metrics_.Counter("produce_errors"), 0);
  EXPECT_EQ(metrics_.DelayCount(), values.size());
  // "debug" logs every delivery, under system=producer.
  EXPECT_EQ(logLines("system=producer"), static_cast<int>(n));
  EXPECT_EQ(logLines("msg=\"message delivered to topic events ["), static_cast<int>(n));

  std::vector<std::string> got = testing::ReadBack(peer_->Bootstrap(), "events", 3, values.size(), 10s);
  EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
            std::multiset<std::string>(values.begin(), values.end()));
}

TEST_F(ProducerTest, MonitorReportsTheLastSecondThenZero) {
  const Options s = settings();
  ASSERT_NO_FATAL_FAILURE(start(s));
  const logger::Logger log = logger::Logger::ToFd(logFd_.get(), logger::Level::kInfo);
  const std::string value(1 << 20, 'x');
  const std::string small(1000, 'y');
  Reports reports;
  for (int i = 0; i < 50; ++i) producer_->ProduceAsync(log, bytes(small), reports);
  ASSERT_TRUE(reports.WaitFor(50, 10s));
  // Failed sends count too: a value over the record limit is refused at once.
  EXPECT_TRUE(sendAndWait(*producer_, log, bytes(value)));

  double events = 0, megabytes = 0;
  const auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline) {
    events += metrics_.Gauge("events_per_second");
    megabytes = std::max(megabytes, metrics_.Gauge("megabytes_per_second"));
    if (events > 0 && metrics_.Gauge("events_per_second") == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(events, 0);
  EXPECT_GT(megabytes, 0.9);                          // the refused megabyte counts as passed to the client
  EXPECT_EQ(metrics_.Gauge("events_per_second"), 0);  // a quiet second reads 0
  // Sampled: at "info" far fewer than every delivery is logged.
  EXPECT_LT(logLines("message delivered"), 20);
}

// A record the client refuses is reported before the send returns, on both
// asynchronous paths: one over the record limit, and one that finds the
// client's queue full (a record held back by a long linger fills it).
TEST_F(ProducerTest, RefusedAtOnceCompletesBeforeReturn) {
  const logger::Logger log = logger::Logger::ToFd(logFd_.get(), logger::Level::kInfo);
  struct Case {
    Properties extra;
    bool fill;
    std::string value;
    const char* error;
  };
  const Case cases[] = {
      {{}, false, std::string(1'000'001, 'z'), "Broker: Message size too large"},
      {{{"queue.buffering.max.messages", "1"}, {"linger.ms", "30000"}}, true, "v", "Local: Queue full"},
  };
  Reports filler;                        // reported when the producer ends
  const std::string held = "held back";  // the client reads it until then
  int n = 0;
  for (const Case& c : cases) {
    const Options s = settings(c.extra);
    ASSERT_NO_FATAL_FAILURE(start(s));
    if (c.fill) producer_->ProduceAsync(log, bytes(held), filler);
    for (const bool batch : {false, true}) {
      SCOPED_TRACE(std::string(c.error) + (batch ? ", batch" : ", single"));
      ++n;
      Reports reports;
      if (batch) {
        const producer::Outgoing one[] = {{bytes(c.value), &reports}};
        producer_->ProduceBatch(log, one);
      } else {
        producer_->ProduceAsync(log, bytes(c.value), reports);
      }
      ASSERT_EQ(reports.Count(), 1);
      ASSERT_EQ(reports.Errors().size(), 1u);
      EXPECT_EQ(reports.Errors()[0], c.error);
      EXPECT_EQ(metrics_.Counter("produce_requests"), n);
      EXPECT_EQ(metrics_.Counter("produce_errors"), n);
      EXPECT_EQ(metrics_.DelayCount(), static_cast<uint64_t>(n));
    }
  }
  producer_.reset();
  EXPECT_EQ(filler.Count(), 1);
}

// Retries are bounded by the record's life (message.timeout.ms), not by a
// count: a retriable error is retried past the old count of three and, for
// as long as it lasts, the record fails once its life ends; an error no
// retry mends comes back at once. Each failure carries the client's code,
// and one that refuses the whole cluster shows in Refusing until the next
// delivery.
TEST_F(ProducerTest, BrokerErrorsAreRetriedWithinTheRecordsLifeThenReturnedWithTheirCode) {
  const Options s = settings({{"message.timeout.ms", "2000"}});
  ASSERT_NO_FATAL_FAILURE(start(s));
  const logger::Logger log = logger::Logger::ToFd(logFd_.get(), logger::Level::kInfo);
  struct Case {
    const char* push;
    const char* error;
    int code;
    std::string_view refusing;
  };
  const Case cases[] = {
      {"error produce 19 6", "", 0, ""},  // NOT_ENOUGH_REPLICAS is retriable: the 7th attempt lands
      {"error produce 19 100000", "Local: Message timed out", RD_KAFKA_RESP_ERR__MSG_TIMED_OUT,
       "Local: Message timed out"},
      {"error produce 87 1", "Broker: Broker failed to validate record", RD_KAFKA_RESP_ERR_INVALID_RECORD,
       "Local: Message timed out"},  // a record's own refusal leaves the cluster's standing
  };
  int failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.push);
    ASSERT_EQ(*peer_->Command(c.push), "ok");
    const auto start = Clock::now();
    Error err = sendAndWait(*producer_, log, bytes("v"));
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(err.Code(), c.code);
    EXPECT_EQ(producer_->Refusing(), c.refusing);
    failures += static_cast<bool>(err);
    ASSERT_EQ(*peer_->Command("clear produce"), "ok");
  }
  EXPECT_EQ(metrics_.Counter("produce_requests"), 3);
  EXPECT_EQ(metrics_.Counter("produce_errors"), failures);
  EXPECT_FALSE(sendAndWait(*producer_, log, bytes("delivered")));
  EXPECT_EQ(producer_->Refusing(), "") << "a delivery clears it";
}

// The idempotent producer's fatal error (raised through librdkafka's test
// hook, as a broker that lost the sequence of its records would): the hook
// learns of it once, with the client's reason (the service stops on it).
TEST_F(ProducerTest, AFatalErrorReachesTheHookOnce) {
  std::atomic<int> calls{0};
  std::string said;
  sys::Mutex saidMu;
  auto p = Producer::New(settings(), "events", metrics_.m, std::nullopt, [&](const Error& err) {
    sys::MutexLock lock(saidMu);
    said = err.Text();
    calls.fetch_add(1);
  });
  ASSERT_TRUE(p) << p.error().Text();
  producer_ = std::move(p).value();
  const logger::Logger log = logger::Logger::ToFd(logFd_.get(), logger::Level::kInfo);
  ASSERT_FALSE(sendAndWait(*producer_, log, bytes("first")));
  ASSERT_EQ(rd_kafka_test_fatal_error(producer_->ClientForTests(), RD_KAFKA_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER,
                                      "sequence lost"),
            RD_KAFKA_RESP_ERR_NO_ERROR);
  for (int i = 0; i < 500 && calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(calls.load(), 1);
  {
    sys::MutexLock lock(saidMu);
    EXPECT_EQ(said,
              "kafka: fatal producer error, no record can be sent any more: "
              "OUT_OF_ORDER_SEQUENCE_NUMBER: test_fatal_error: sequence lost");
  }
  (void)sendAndWait(*producer_, log, bytes("after"));
  EXPECT_EQ(calls.load(), 1);
}

// Under a transactional id, on the peer (librdkafka's mock cluster serves
// transactions but names no controller, so the progress topic is made by the
// peer and New finds it): a committed transaction's
// records have all been reported when the commit returns (the reports are
// served by the delivery thread, not by the commit's flush), its progress
// record reads back, and the client's fatal error makes every call kFatal
// after the hook ran once.
TEST_F(ProducerTest, TransactionsOnThePeer) {
  Options s = settings();
  s.transactionalId = "relay-1";
  s.progressTopic = "progress";
  ASSERT_EQ(*peer_->Command("topic progress 1"), "ok");
  std::atomic<int> fatalCalls{0};
  auto p = Producer::New(s, "events", metrics_.m, std::nullopt, [&](const Error&) { fatalCalls.fetch_add(1); });
  ASSERT_TRUE(p) << p.error().Text();
  producer_ = std::move(p).value();
  const logger::Logger log = logger::Logger::ToFd(logFd_.get(), logger::Level::kInfo);
  constexpr std::string_view kIdentity = "0123456789abcdef0123456789abcdef";

  ASSERT_TRUE(producer_->InitTransactions(30s).ok());
  Result<std::optional<producer::Progress>> none = producer_->ReadProgress(kIdentity, 30s);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);

  // The delivery thread is the only one that serves reports: a Delivery
  // that waits for the committing thread would otherwise deadlock it.
  class OnDeliveryThread final : public producer::Delivery {
   public:
    void Delivered(Error err) override {
      if (err) failed.fetch_add(1);
      if (std::this_thread::get_id() == committer) onCommitter.fetch_add(1);
      count.fetch_add(1);
    }
    std::thread::id committer = std::this_thread::get_id();
    std::atomic<int> count{0}, failed{0}, onCommitter{0};
  } reports;
  const std::string values[] = {"one", "two", "three"};
  ASSERT_TRUE(producer_->BeginTransaction().ok());
  std::vector<producer::Outgoing> batch;
  for (const std::string& v : values) batch.push_back({bytes(v), &reports});
  producer_->ProduceBatch(log, batch);
  // A send's bytes are not copied: they live until its report.
  const std::string alone = "alone", key = "key";
  producer_->ProduceAlone(log, bytes(alone), bytes(key), reports);
  ASSERT_TRUE(producer_->AddProgress({std::string(kIdentity), 4}).ok());
  const producer::TxnResult committed = producer_->CommitTransaction(30s);
  ASSERT_TRUE(committed.ok()) << committed.err.Text();
  EXPECT_EQ(reports.count.load(), 4);
  EXPECT_EQ(reports.failed.load(), 0);
  EXPECT_EQ(reports.onCommitter.load(), 0);
  EXPECT_EQ(metrics_.Counter("produce_requests"), 4) << "the progress record is not a send";
  Result<std::optional<producer::Progress>> read = producer_->ReadProgress(kIdentity, 30s);
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->buffer, kIdentity);
  EXPECT_EQ((*read)->next, 4);

  ASSERT_EQ(rd_kafka_test_fatal_error(producer_->ClientForTests(), RD_KAFKA_RESP_ERR_PRODUCER_FENCED, "fenced"),
            RD_KAFKA_RESP_ERR_NO_ERROR);
  for (int i = 0; i < 500 && fatalCalls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fatalCalls.load(), 1);
  EXPECT_EQ(producer_->BeginTransaction().state, producer::TxnState::kFatal);
  EXPECT_EQ(fatalCalls.load(), 1);
}

TEST_F(ProducerTest, WithoutATransactionalIdTheTransactionCallsAreFatal) {
  ASSERT_NO_FATAL_FAILURE(start(settings()));
  const std::string why = "kafka: the producer was made without a transactional id: it makes no transactions";
  for (const producer::TxnResult& r :
       {producer_->InitTransactions(1s), producer_->BeginTransaction(), producer_->AddProgress({"b", 1}),
        producer_->CommitTransaction(1s), producer_->AbortTransaction(1s)}) {
    EXPECT_EQ(r.state, producer::TxnState::kFatal);
    EXPECT_EQ(r.err.Text(), why);
  }
  Result<std::optional<producer::Progress>> read = producer_->ReadProgress("b", 1s);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), why);
}

TEST_F(ProducerTest, BrokerDownFailsWithinTheMessageTimeout) {
  const Options s = settings({{"message.timeout.ms", "1500"}});
  ASSERT_NO_FATAL_FAILURE(start(s));
  const logger::Logger log = logger::Logger::ToFd(logFd_.get(), logger::Level::kInfo);
  ASSERT_EQ(*peer_->Command("down 1"), "ok");
  const auto start = Clock::now();
  Error err = sendAndWait(*producer_, log, bytes("lost"));
  const auto took = Clock::now() - start;
  EXPECT_EQ(err.Text(), "Local: Message timed out");
  EXPECT_LT(took, 8s);
  EXPECT_EQ(metrics_.Counter("produce_errors"), 1);
}

TEST_F(ProducerTest, EndingTheProducerReportsEverySendInFlight) {
  const Options s = settings();  // records would wait 40 s for the broker
  ASSERT_NO_FATAL_FAILURE(start(s));
  const logger::Logger log = logger::Logger::ToFd(logFd_.get(), logger::Level::kInfo);
  ASSERT_EQ(*peer_->Command("down 1"), "ok");
  Reports reports;
  const std::string pending = "pending";  // alive until every report
  for (int i = 0; i < 20; ++i) producer_->ProduceAsync(log, bytes(pending), reports);
  for (int i = 0; i < 5; ++i) producer_->ProduceAlone(log, bytes(pending), {}, reports);
  const auto start = Clock::now();
  producer_.reset();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(reports.Count(), 25);
  EXPECT_EQ(reports.Errors().size(), 25u);
}

// The bounded stop: sends that wait for a broker that is down (or for its
// answer) are given up at once, each with its report, and the producer goes
// on working.
TEST_F(ProducerTest, PurgeReportsEverySendInFlightAtOnce) {
  // Records would wait 40 s for the broker; its return is noticed quickly.
  const Options s = settings({{"reconnect.backoff.max.ms", "200"}});
  ASSERT_NO_FATAL_FAILURE(start(s));
  const logger::Logger log = logger::Logger::ToFd(logFd_.get(), logger::Level::kInfo);
  ASSERT_EQ(*peer_->Command("down 1"), "ok");
  Reports reports;
  const std::string pending = "pending";  // alive until every report
  for (int i = 0; i < 20; ++i) producer_->ProduceAsync(log, bytes(pending), reports);
  for (int i = 0; i < 5; ++i) producer_->ProduceAlone(log, bytes(pending), {}, reports);
  producer_->PurgeInFlight();
  ASSERT_TRUE(reports.WaitFor(25, 5s));
  for (const std::string& e : reports.Errors()) {
    EXPECT_TRUE(e == "Local: Purged in queue" || e == "Local: Purged in flight") << e;
  }
  EXPECT_EQ(reports.Errors().size(), 25u);
  ASSERT_EQ(*peer_->Command("up 1"), "ok");
  EXPECT_FALSE(sendAndWait(*producer_, log, bytes("after")));
}

TEST(ProducerNew, FailsFastWithTheWrappedClientError) {
  testing::Metrics metrics;
  // With a `cause`, `error` is the text's beginning and the cause follows it.
  struct Case {
    Properties client;
    std::string error;
    std::string cause = {};
  };
  const std::string unreachable = "127.0.0.1:" + std::to_string(testing::ClosedPort());
  const Case cases[] = {
      // The whole wait, then librdkafka's outcome and the connection's own
      // failure (rather than the "1/1 brokers are down" that sums it up).
      {{{"socket.timeout.ms", "1000"}, {"log_level", "0"}},
       "kafka: creating a new producer failed: Local: Broker transport failure",
       "; the client's last error: " + unreachable + "/bootstrap: Connect to ipv4#" + unreachable +
           " failed: Connection refused"},
      // A password given in the wrong property: librdkafka's message quotes it.
      {{{"security.protocol", "sasl_plaintext"}, {"sasl.mechanisms", "hunter2-pw"}, {"sasl.password", "hunter2-pw"}},
       "kafka: creating a new producer failed: Unsupported SASL mechanism: ***"},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    Options options;
    options.brokers = {unreachable};
    options.client = c.client;
    auto p = Producer::New(options, "t", metrics.m);
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_FALSE(p);
    const std::string text = p.error().Text();
    if (c.cause.empty()) {
      EXPECT_EQ(text, c.error);
    } else {
      EXPECT_EQ(text.substr(0, c.error.size() + c.cause.size()), c.error + c.cause);
    }
  }
  EXPECT_EQ(metrics.Counter("produce_requests"), 0);
}

TEST(StartErrors, KeepTheTellingErrorAndStopAtOneNoWaitMends) {
  struct Noted {
    rd_kafka_resp_err_t err;
    std::string reason;
  };
  struct Case {
    std::vector<Noted> noted;
    std::string last;
    bool final;
  };
  const Noted refused{RD_KAFKA_RESP_ERR__TRANSPORT, "b/bootstrap: Connect failed: Connection refused"};
  const Noted down{RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN, "1/1 brokers are down"};
  const Noted tls{RD_KAFKA_RESP_ERR__SSL, "b/bootstrap: SSL handshake failed: certificate verify failed"};
  const Noted sasl{RD_KAFKA_RESP_ERR__AUTHENTICATION, "b/bootstrap: SASL authentication error: invalid credentials"};
  const Noted fatal{RD_KAFKA_RESP_ERR__FATAL, "kafka: fatal producer error"};
  const Case cases[] = {
      {{}, "", false},
      {{down}, down.reason, false},
      {{refused, down}, refused.reason, false},
      {{down, tls, down}, tls.reason, false},
      {{tls, refused}, refused.reason, false},  // a transient failure, the latest of them
      {{tls, sasl, refused, down}, sasl.reason, true},
      {{fatal, sasl}, fatal.reason, true},
  };
  for (const Case& c : cases) {
    StartErrors errors;
    for (const Noted& n : c.noted) errors.Note(n.err, n.reason);
    EXPECT_EQ(errors.Last(), c.last);
    EXPECT_EQ(errors.Final(), c.final) << c.last;
  }
}

TEST(ProducerNew, LibrdkafkaLinesGoToTheGivenLogWithoutSecrets) {
  testing::Metrics metrics;
  const std::string path = ::testing::TempDir() + "kafka-client-lines-" + std::to_string(getpid()) + ".log";
  sys::Fd log(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600));
  ASSERT_TRUE(log.valid());
  const std::string unreachable = "127.0.0.1:" + std::to_string(testing::ClosedPort());
  Options options;
  options.brokers = {unreachable};
  options.client = {{"socket.timeout.ms", "1000"}, {"debug", "conf"}, {"sasl.password", "hunter2-pw"}};
  auto p = Producer::New(options, "t", metrics.m, logger::Logger::ToFd(log.get(), logger::Level::kDebug));
  ASSERT_FALSE(p);
  (void)log.Close();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path.c_str());
  // The configuration dump (debug) and the failed connection (error).
  EXPECT_NE(text.str().find("system=librdkafka level=debug facility=CONF"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("system=librdkafka level=error facility=FAIL"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("hunter2"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace kestrel::kafka
