// The Kafka producer: writes each value as one record to its topic through
// librdkafka (with the caller's key, if any, and the fixed headers of its
// options), counts every send in the produce_*
// metrics and reports the last second's calls and megabytes in two gauges.
//
// The topic and the options are taken once, by New: a send looks nothing
// up.
//
// Sends are driven by librdkafka's delivery reports: a send in flight costs
// no thread. One delivery thread serves the reports (it runs every
// Delivery::Delivered); Produce waits on its own report. A record refused
// before it reaches the client's queue (too large, queue full, empty topic)
// completes at once, on the caller's thread, with the same accounting.
//
// ProduceAlone goes through a second client (none under a transactional
// id, see below), made by New with the same properties plus
// batch.num.messages=1 and linger.ms=0, so that each of its produce
// batches holds one record; its own delivery thread runs its
// reports, counted in the same metrics. It costs, from the start, that
// client's threads (librdkafka's main and one per broker) and its own
// connections to the brokers it sends to; it sends only what a broker
// refused in a shared batch. Readiness (BrokersReachable, Refusing) follows
// the main client alone.
//
// Operators' raw client properties (Options::client) are set on librdkafka
// after the service's own properties, so they win, e.g. in the service's
// configuration
//
//   kafka:
//     client:
//       security.protocol: sasl_ssl
//       sasl.mechanisms: PLAIN
//       sasl.username: relay
//       sasl.password: "..."
//       ssl.ca.location: /etc/ssl/certs/kafka-ca.pem
//       message.timeout.ms: 40000        # bound on one record's life
//       socket.timeout.ms: 30000         # also bounds the start-up check
//
// Under a transactional id (Options::transactionalId) the producer is also
// producer::Transactional: its client gets the id (with idempotence, acks
// all, a transaction timeout of 60 s), New creates the progress topic when
// the cluster has none (progress.h), and there is no second client:
// ProduceAlone sends as one send of ProduceBatch (the exactly-once
// dispatcher sends nothing alone; a refused record gets a transaction of its
// own). The reports then reach the delivery thread as librdkafka's events
// rather than through its callback: commit and abort flush the client, and a
// flush serves callbacks on its caller's thread, where a report's Delivery
// (the dispatcher's) could wait for the very thread that commits; with
// events it only waits while the delivery thread serves them. Without a
// transactional id every Transactional call fails with kFatal.
//
// Values are scalars (text, number, bool); names are librdkafka's. A property
// librdkafka does not know fails New with its message. Secrets among them
// (secrets.h) never leave the producer: its errors and librdkafka's own log
// lines (clientlog.h) show "***" where a secret's value would stand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/metrics/handles.h"
#include "internal/producer/kafka/client.h"
#include "internal/producer/kafka/clientlog.h"
#include "internal/producer/kafka/options.h"
#include "internal/producer/kafka/secrets.h"
#include "internal/producer/producer.h"
#include "internal/producer/transactional.h"
#include "kit/sys/mutex.h"

namespace kestrel::kafka {

class Producer final : public producer::KafkaProducer, public producer::Transactional {
  struct Token {};

 public:
  // Connects to the brokers of `options` and reads the cluster metadata within a
  // bounded time (socket.timeout.ms, 30 s unless the raw properties
  // set it), then, under a transactional id, creates the progress topic when
  // absent (a failure fails New). `topic` is not empty. A refusal of the client's credentials (or a fatal error) ends
  // the wait at once; the error names the client's last error either way
  // (a TLS failure, say). On error no client exists and no thread was
  // started.
  // librdkafka's own log lines go to `clientLog` (with system=librdkafka),
  // or without one to standard error, redacted either way.
  //
  // `onFatal` learns, once, of the client's fatal error (an idempotent
  // producer that lost its sequence with a broker, RD_KAFKA_RESP_ERR__FATAL):
  // from then on every send fails, so the service stops in order (the items
  // not yet delivered stay in the buffer for the next start). It runs on
  // the delivery thread; the error carries the client's reason.
  using FatalHook = std::function<void(const Error&)>;
  static Result<std::unique_ptr<Producer>> New(const Options& options, std::string topic,
                                               const metrics::ProducerMetrics& m,
                                               std::optional<logger::Logger> clientLog = std::nullopt,
                                               FatalHook onFatal = nullptr);

  Producer(Token, std::string topic, const metrics::ProducerMetrics& m);
  // The service keeps its producer for the life of the process; tests and
  // tools end it here. Records still queued get a short chance to be
  // delivered, then are purged: every Delivery is still called exactly once.
  ~Producer() override;
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  void ProduceAsync(const logger::Logger& log, std::span<const uint8_t> value, producer::Delivery& done) override;
  // One rd_kafka_produce_batch for all of them; with headers configured,
  // one rd_kafka_producev each.
  void ProduceBatch(const logger::Logger& log, std::span<const producer::Outgoing> sends) override;
  // Through the second client, whose batches hold one record each.
  void ProduceAlone(const logger::Logger& log, std::span<const uint8_t> value, std::span<const uint8_t> key,
                    producer::Delivery& done) override;
  // librdkafka's purge of its queues and of the requests in flight, in both
  // clients; the delivery threads serve the reports ("Local: Purged in
  // queue", "Local: Purged in flight").
  void PurgeInFlight() override;
  // Down on librdkafka's "all brokers down" error, up again at the next
  // delivered record.
  bool BrokersReachable() const override { return reachable_.load(std::memory_order_relaxed); }
  // The client, for tests that drive librdkafka's own test hooks
  // (rd_kafka_test_fatal_error).
  rd_kafka_t* ClientForTests() const { return kafkaProducer_.get(); }
  // Set by a failed send of Refusal::kCluster (at once or reported), cleared
  // by the next delivered record.
  std::string_view Refusing() const override;

  // Transactional (transactions.cpp). The progress record goes to
  // Options::progressTopic under ProgressKey; ReadProgress reads with a
  // consumer of its own (progress.h), made for the call.
  producer::TxnResult InitTransactions(std::chrono::milliseconds timeout) override;
  Result<std::optional<producer::Progress>> ReadProgress(std::string_view bufferIdentity,
                                                         std::chrono::milliseconds timeout) override;
  producer::TxnResult BeginTransaction() override;
  producer::TxnResult AddProgress(const producer::Progress& progress) override;
  producer::TxnResult CommitTransaction(std::chrono::milliseconds timeout) override;
  producer::TxnResult AbortTransaction(std::chrono::milliseconds timeout) override;

 private:
  // Under a transactional id, New's part after the client connected: the
  // progress topic (created when absent) and its handle, the reader's
  // properties made from `props`.
  Error startTransactions(const Options& options, const Properties& props);
  // Serves the client's queued reports and errors for up to `timeoutMs`: as
  // events under a transactional id (serveEvents), else rd_kafka_poll.
  void serve(rd_kafka_t* rk, int timeoutMs);
  void serveEvents(rd_kafka_t* rk, int timeoutMs);
  // The delivery thread of the main client and the monitor, once New is
  // otherwise done.
  void startThreads();
  // What a Transactional call returns without reaching the client: kFatal
  // without a transactional id or once the client's fatal error was raised.
  std::optional<producer::TxnResult> unusable() const;
  static void onDelivery(rd_kafka_t* rk, const rd_kafka_message_t* msg, void* opaque);
  // The message's opaque: the Delivery, or (for a sampled send) a record
  // that also carries the logger; see producer.cpp.
  uintptr_t opaqueFor(const logger::Logger& log, producer::Delivery& done) const;
  // A send the client refused at once: counted and reported on this thread.
  // `rk`: the client that refused it (only the main one's refusals are
  // remembered for Refusing).
  void refused(const rd_kafka_t* rk, rd_kafka_resp_err_t err, size_t bytes, std::chrono::steady_clock::time_point start,
               uintptr_t opaque);
  // Remembers a refusal of the whole topic or cluster for Refusing.
  void noteRefusal(rd_kafka_resp_err_t err);
  static void onLog(const rd_kafka_t* rk, int level, const char* facility, const char* text);
  // The client's errors: logged as librdkafka logs them without this
  // callback and noted in startErrors_; "all brokers down" also marks the
  // cluster unreachable, and a fatal error is logged with its reason and,
  // once the start is over, handed to onFatal_.
  static void onError(rd_kafka_t* rk, int err, const char* reason, void* opaque);
  // Counts one finished send (the same for both paths) before its caller
  // learns the outcome.
  void account(bool failed, size_t bytes, double seconds);
  // One send through rd_kafka_producev of `rk` to its handle of the topic:
  // the path of every send when the records carry headers (the batch call
  // cannot set them), and of every send alone.
  void produceOne(rd_kafka_t* rk, rd_kafka_topic_t* topic, const logger::Logger& log, std::span<const uint8_t> value,
                  std::span<const uint8_t> key, producer::Delivery& done);
  // The reports of `rk`, until the destructor, on a thread named `threadName`.
  void pollLoop(rd_kafka_t* rk, const char* threadName);
  void monitorLoop();

  std::string topic_;
  bool debug_ = false;  // Options::debug: every delivery is logged
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> bytes_{0};
  // Before the client: librdkafka still logs while it is destroyed.
  std::optional<ClientLog> clientLog_;
  // Fed by onError; New's wait for the cluster reads it. Before the client,
  // whose callbacks may still run while it is destroyed.
  StartErrors startErrors_;
  KafkaHandle kafkaProducer_;
  TopicHandle topicHandle_;  // of topic_; declared after the client, so destroyed first
  // The client of ProduceAlone (one record per batch) and its handle of topic_.
  KafkaHandle aloneProducer_;
  TopicHandle aloneTopic_;
  // Under a transactional id: its value, the progress topic and the client's
  // handle of it, the reader's properties, and the client's main queue, on
  // which its reports arrive as events.
  std::string transactionalId_;
  std::string progressTopic_;
  TopicHandle progressHandle_;
  Properties readerProps_;
  Redactor redact_;  // of the reader's errors, which may quote a property
  QueueHandle mainQueue_;
  // Options::headers, built once; each record gets a copy, which the client
  // owns from the send on. Null: records carry no headers.
  HeadersHandle headers_;
  const metrics::ProducerMetrics metrics_;

  std::atomic<bool> polling_{true};
  // New read the cluster's metadata: reachable at the start.
  std::atomic<bool> reachable_{true};
  // The client's code of the last refusal of the whole topic or cluster; 0:
  // none since the last delivered record.
  std::atomic<int> refusing_{0};
  // Set once Connect returned the client, before any thread of ours runs:
  // until then onError runs on New's thread only, and a fatal error fails
  // the start rather than reaching onFatal_.
  bool started_ = false;
  FatalHook onFatal_;
  std::atomic<bool> fatalSeen_{false};
  sys::Mutex monitorMu_;
  sys::CondVar monitorCv_;
  bool monitorStop_ GUARDED_BY(monitorMu_) = false;
  std::thread poller_;
  std::thread alonePoller_;  // the reports of aloneProducer_
  std::thread monitor_;
};

}  // namespace kestrel::kafka
