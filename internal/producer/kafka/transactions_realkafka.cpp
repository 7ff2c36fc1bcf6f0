// The transactional producer against a real Apache Kafka cluster, whose
// bootstrap list KESTREL_KAFKA_BOOTSTRAP names (tests/realkafka_transactions_test.py
// starts the cluster and the topic "events", then runs this binary; without
// the variable every test skips). What the peer cannot show: the progress
// topic as the cluster made it, a committed transaction and an aborted one
// as read_committed consumers see them, the reader waiting for another
// producer's transaction still open on the progress topic (and the end a
// read_committed consumer reports meanwhile), and fencing by a second
// producer with the same transactional id.
//
// The durations it prints (the first init on a fresh cluster, a small
// commit, the reader's wait) are measurements for the record, not checks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/producer/kafka/producer.h"
#include "internal/producer/kafka/progress.h"
#include "internal/producer/kafka/test_support.h"

namespace kestrel::kafka {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using producer::TxnState;

constexpr std::string_view kIdentity = "00112233445566778899aabbccddeeff";

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Reports final : public producer::Delivery {
 public:
  void Delivered(Error err) override {
    if (err) failed.fetch_add(1);
    count.fetch_add(1);
  }
  std::atomic<int> count{0}, failed{0};
};

// A raw librdkafka client of the tests' own (a consumer, or a producer of
// another instance).
KafkaHandle rawClient(rd_kafka_type_t type, const Properties& props) {
  Result<ConfHandle> conf = BuildConf(props);
  if (!conf) return nullptr;
  char errstr[512];
  KafkaHandle rk(rd_kafka_new(type, conf->get(), errstr, sizeof errstr));
  if (rk) (void)conf->release();
  return rk;
}

// Every value of `topic` a read_committed consumer sees up to the end it
// reports for each partition, and those ends.
struct Committed {
  std::multiset<std::string> values;
  std::vector<int64_t> ends;
};
Committed readCommitted(const std::string& bootstrap, const std::string& topic, int partitions) {
  Committed out;
  KafkaHandle rk = rawClient(RD_KAFKA_CONSUMER, {{"bootstrap.servers", bootstrap},
                                                 {"group.id", "kestrel-test"},
                                                 {"isolation.level", "read_committed"},
                                                 {"enable.partition.eof", "true"},
                                                 {"enable.auto.commit", "false"}});
  if (!rk) return out;
  testing::AssignFromTheBeginning(rk.get(), topic, partitions);
  out.ends.assign(static_cast<size_t>(partitions), -1);
  int open = partitions;
  const auto deadline = Clock::now() + 30s;
  while (open > 0 && Clock::now() < deadline) {
    rd_kafka_message_t* msg = rd_kafka_consumer_poll(rk.get(), 100);
    if (!msg) continue;
    if (msg->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      if (out.ends[static_cast<size_t>(msg->partition)] < 0) --open;
      out.ends[static_cast<size_t>(msg->partition)] = msg->offset;
    } else if (!msg->err) {
      out.values.emplace(static_cast<const char*>(msg->payload), msg->len);
    }
    rd_kafka_message_destroy(msg);
  }
  rd_kafka_consumer_close(rk.get());
  return out;
}

// The end of partition 0 of `topic` as a consumer reading with `isolation`
// is told by the broker (an offset request carries the isolation level).
int64_t endOffset(const std::string& bootstrap, const std::string& topic, const char* isolation) {
  KafkaHandle rk =
      rawClient(RD_KAFKA_CONSUMER,
                {{"bootstrap.servers", bootstrap}, {"group.id", "kestrel-test"}, {"isolation.level", isolation}});
  int64_t low = 0;
  int64_t high = -1;
  if (rk) (void)rd_kafka_query_watermark_offsets(rk.get(), topic.c_str(), 0, &low, &high, 10'000);
  return high;
}

// The progress topic's settings as the cluster states them.
std::map<std::string, std::string> topicConfig(rd_kafka_t* rk, const std::string& topic) {
  std::map<std::string, std::string> out;
  rd_kafka_ConfigResource_t* res = rd_kafka_ConfigResource_new(RD_KAFKA_RESOURCE_TOPIC, topic.c_str());
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_DescribeConfigs(rk, &res, 1, nullptr, q);
  if (rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 30'000)) {
    size_t n = 0;
    const rd_kafka_ConfigResource_t** got =
        rd_kafka_DescribeConfigs_result_resources(rd_kafka_event_DescribeConfigs_result(ev), &n);
    for (size_t i = 0; i < n; ++i) {
      size_t m = 0;
      const rd_kafka_ConfigEntry_t** entries = rd_kafka_ConfigResource_configs(got[i], &m);
      for (size_t j = 0; j < m; ++j) {
        const char* v = rd_kafka_ConfigEntry_value(entries[j]);
        out[rd_kafka_ConfigEntry_name(entries[j])] = v ? v : "";
      }
    }
    rd_kafka_event_destroy(ev);
  }
  rd_kafka_queue_destroy(q);
  rd_kafka_ConfigResource_destroy(res);
  return out;
}

class RealKafka : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bootstrap = std::getenv("KESTREL_KAFKA_BOOTSTRAP");
    if (bootstrap == nullptr) GTEST_SKIP() << "KESTREL_KAFKA_BOOTSTRAP names no cluster";
    bootstrap_ = bootstrap;
  }

  Options settings(const std::string& id, const std::string& progressTopic) const {
    Options o;
    o.brokers = {bootstrap_};
    o.transactionalId = id;
    o.progressTopic = progressTopic;
    return o;
  }
  std::unique_ptr<Producer> make(const std::string& id, const std::string& progressTopic,
                                 Producer::FatalHook onFatal = nullptr) {
    auto p = Producer::New(settings(id, progressTopic), "events", metrics_.m, std::nullopt, std::move(onFatal));
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(p).value() : nullptr;
  }
  // InitTransactions made again while it may be (a fresh cluster's
  // coordinator is still loading).
  static producer::TxnResult init(Producer& p) {
    producer::TxnResult r;
    for (int i = 0; i < 30; ++i) {
      r = p.InitTransactions(30s);
      if (r.state != TxnState::kRetry) break;
      std::this_thread::sleep_for(200ms);
    }
    return r;
  }
  // One transaction of `values` and the progress record `next`, committed
  // or aborted; every report has run when it returns.
  static producer::TxnResult transaction(Producer& p, const std::vector<std::string>& values, int64_t next,
                                         bool commit) {
    Reports reports;
    if (producer::TxnResult r = p.BeginTransaction(); !r.ok()) return r;
    std::vector<producer::Outgoing> batch;
    for (const std::string& v : values) batch.push_back({bytes(v), &reports});
    const logger::Logger log = logger::Logger::ToFd(2, logger::Level::kWarn);
    p.ProduceBatch(log, batch);
    if (producer::TxnResult r = p.AddProgress({std::string(kIdentity), next}); !r.ok()) return r;
    const Clock::time_point start = Clock::now();
    producer::TxnResult r = commit ? p.CommitTransaction(30s) : p.AbortTransaction(30s);
    if (commit && r.ok())
      std::printf("measured: a commit of %zu records took %.1f ms\n", values.size(), msSince(start));
    EXPECT_EQ(reports.count.load(), static_cast<int>(values.size()));
    if (commit && r.ok()) {
      EXPECT_EQ(reports.failed.load(), 0);
    }
    return r;
  }

  std::string bootstrap_;
  testing::Metrics metrics_;
};

TEST_F(RealKafka, CommittedTransactionsAreReadAbortedOnesAreNot) {
  Clock::time_point start = Clock::now();
  std::unique_ptr<Producer> p = make("relay-commit", "progress-made");
  ASSERT_TRUE(p);
  std::printf("measured: New with the progress topic's creation took %.1f ms\n", msSince(start));
  start = Clock::now();
  const producer::TxnResult first = init(*p);
  ASSERT_TRUE(first.ok()) << first.err.Text();
  std::printf("measured: the first InitTransactions on a fresh cluster took %.1f ms\n", msSince(start));

  const std::map<std::string, std::string> config = topicConfig(p->ClientForTests(), "progress-made");
  EXPECT_EQ(config.at("cleanup.policy"), "compact");
  EXPECT_EQ(config.at("min.insync.replicas"), "2");
  EXPECT_EQ(config.at("segment.ms"), "600000");
  const rd_kafka_metadata_t* md = nullptr;
  const TopicHandle handle(rd_kafka_topic_new(p->ClientForTests(), "progress-made", nullptr));
  ASSERT_EQ(rd_kafka_metadata(p->ClientForTests(), 0, handle.get(), &md, 10'000), RD_KAFKA_RESP_ERR_NO_ERROR);
  const MetadataHandle owned(md);
  ASSERT_EQ(md->topics[0].partition_cnt, 1);
  EXPECT_EQ(md->topics[0].partitions[0].replica_cnt, 3);

  Result<std::optional<producer::Progress>> none = p->ReadProgress(kIdentity, 30s);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);

  struct Step {
    std::vector<std::string> values;
    int64_t next;
    bool commit;
    int64_t wantNext;  // what ReadProgress says afterwards
  };
  const Step steps[] = {
      {{"commit-1", "commit-2", "commit-3"}, 3, true, 3},
      {{"aborted-1", "aborted-2"}, 5, false, 3},
      {{"commit-4"}, 4, true, 4},
  };
  for (const Step& s : steps) {
    const producer::TxnResult r = transaction(*p, s.values, s.next, s.commit);
    ASSERT_TRUE(r.ok()) << r.err.Text();
    Result<std::optional<producer::Progress>> read = p->ReadProgress(kIdentity, 30s);
    ASSERT_TRUE(read) << read.error().Text();
    ASSERT_TRUE(*read);
    EXPECT_EQ((*read)->next, s.wantNext);
  }
  std::multiset<std::string> seen;  // of this test's records (the others share the topic)
  for (const std::string& v : readCommitted(bootstrap_, "events", 3).values) {
    if (v.starts_with("commit-") || v.starts_with("aborted-")) seen.insert(v);
  }
  EXPECT_EQ(seen, (std::multiset<std::string>{"commit-1", "commit-2", "commit-3", "commit-4"}));
}

TEST_F(RealKafka, AProgressTopicThatCannotBeMadeFailsNew) {
  auto p = Producer::New(settings("relay-bad", "no spaces allowed"), "events", metrics_.m);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Text().find("kafka: creating a new producer failed: creating the progress topic "
                                  "no spaces allowed failed: "),
            std::string::npos)
      << p.error().Text();
}

// Another producer's transaction still open on the progress topic holds the
// reader back until it ends; the reader then returns its record.
TEST_F(RealKafka, ReadProgressWaitsForAnOpenTransaction) {
  std::unique_ptr<Producer> p = make("relay-wait", "progress-wait");
  ASSERT_TRUE(p);
  ASSERT_TRUE(init(*p).ok());
  ASSERT_TRUE(transaction(*p, {"wait-1"}, 1, true).ok());

  KafkaHandle other = rawClient(RD_KAFKA_PRODUCER, {{"bootstrap.servers", bootstrap_},
                                                    {"transactional.id", "relay-foreign"},
                                                    {"enable.idempotence", "true"},
                                                    {"acks", "all"}});
  ASSERT_TRUE(other);
  rd_kafka_error_t* e = nullptr;
  for (int i = 0; i < 30; ++i) {
    e = rd_kafka_init_transactions(other.get(), 30'000);
    if (e == nullptr || !rd_kafka_error_is_retriable(e)) break;
    rd_kafka_error_destroy(e);
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(e, nullptr) << rd_kafka_error_string(e);
  ASSERT_EQ(rd_kafka_begin_transaction(other.get()), nullptr);
  const std::string key = ProgressKey("relay-wait", kIdentity);
  const std::string value = ProgressValue("relay-wait", {std::string(kIdentity), 7});
  ASSERT_EQ(rd_kafka_producev(other.get(), RD_KAFKA_V_TOPIC("progress-wait"), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                              RD_KAFKA_V_KEY(key.data(), key.size()),
                              RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()), RD_KAFKA_V_END),
            RD_KAFKA_RESP_ERR_NO_ERROR);
  ASSERT_EQ(rd_kafka_flush(other.get(), 30'000), RD_KAFKA_RESP_ERR_NO_ERROR);

  // The end a read_committed consumer reports while the transaction is
  // open: the last stable offset, below the high watermark, as the end an
  // offset request under read_committed is told.
  const int64_t high = endOffset(bootstrap_, "progress-wait", "read_uncommitted");
  const int64_t stable = endOffset(bootstrap_, "progress-wait", "read_committed");
  const Committed held = readCommitted(bootstrap_, "progress-wait", 1);
  ASSERT_EQ(held.ends.size(), 1u);
  std::printf(
      "measured: with a transaction open, read_committed EOF at offset %lld, high watermark %lld, "
      "read_committed offset request's end %lld\n",
      static_cast<long long>(held.ends[0]), static_cast<long long>(high), static_cast<long long>(stable));
  EXPECT_LT(held.ends[0], high);
  EXPECT_EQ(held.ends[0], stable);

  const Clock::time_point start = Clock::now();
  std::future<Result<std::optional<producer::Progress>>> read =
      std::async(std::launch::async, [&] { return p->ReadProgress(kIdentity, 60s); });
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(rd_kafka_commit_transaction(other.get(), 30'000), nullptr);
  Result<std::optional<producer::Progress>> got = read.get();
  std::printf("measured: ReadProgress returned %.1f ms after it began (the other commit at 2000 ms)\n", msSince(start));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->next, 7);
  const Committed after = readCommitted(bootstrap_, "progress-wait", 1);
  std::printf("measured: after the commit, read_committed EOF at offset %lld\n", static_cast<long long>(after.ends[0]));
  EXPECT_GE(after.ends[0], high);
}

// A second producer with the same transactional id fences the first: the
// first one's commit is kFatal and its fatal hook runs once. The progress
// topic exists already (the test made it with one replica): used as it is.
TEST_F(RealKafka, ASecondProducerWithTheIdFencesTheFirst) {
  std::atomic<int> fatalCalls{0};
  std::unique_ptr<Producer> first =
      make("relay-fenced", "progress-existing", [&](const Error&) { fatalCalls.fetch_add(1); });
  ASSERT_TRUE(first);
  ASSERT_TRUE(init(*first).ok());
  Reports reports;
  ASSERT_TRUE(first->BeginTransaction().ok());
  const std::string value = "fenced-1";
  const producer::Outgoing one{bytes(value), &reports};
  first->ProduceBatch(logger::Logger::ToFd(2, logger::Level::kWarn), std::span(&one, 1));
  ASSERT_TRUE(first->AddProgress({std::string(kIdentity), 1}).ok());

  std::unique_ptr<Producer> second = make("relay-fenced", "progress-existing");
  ASSERT_TRUE(second);
  ASSERT_TRUE(init(*second).ok());
  const producer::TxnResult fenced = first->CommitTransaction(30s);
  EXPECT_EQ(fenced.state, TxnState::kFatal) << fenced.err.Text();
  std::printf("measured: the fenced commit said: %s\n", fenced.err.Text().c_str());
  for (int i = 0; i < 1000 && fatalCalls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fatalCalls.load(), 1);
  EXPECT_EQ(first->BeginTransaction().state, TxnState::kFatal);
  EXPECT_EQ(fatalCalls.load(), 1);

  ASSERT_TRUE(transaction(*second, {"fencer-1"}, 2, true).ok());
  Result<std::optional<producer::Progress>> read = second->ReadProgress(kIdentity, 30s);
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->next, 2);
  const rd_kafka_metadata_t* md = nullptr;
  const TopicHandle handle(rd_kafka_topic_new(second->ClientForTests(), "progress-existing", nullptr));
  ASSERT_EQ(rd_kafka_metadata(second->ClientForTests(), 0, handle.get(), &md, 10'000), RD_KAFKA_RESP_ERR_NO_ERROR);
  const MetadataHandle owned(md);
  EXPECT_EQ(md->topics[0].partitions[0].replica_cnt, 1);
}

}  // namespace
}  // namespace kestrel::kafka
