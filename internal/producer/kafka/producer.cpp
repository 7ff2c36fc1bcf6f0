// The Kafka producer: start-up check, the two send paths on one delivery
// path, the client of the sends alone, the delivery threads and the
// per-second monitor (the transactions are in transactions.cpp).
#include "internal/producer/kafka/producer.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "internal/producer/refusal.h"
#include "kit/sys/errnotext.h"
#include "kit/sys/fatal.h"

namespace kestrel::kafka {
namespace {

using Clock = std::chrono::steady_clock;

// A record whose success is to be logged carries its logger; the others
// carry only the caller's Delivery. Both travel in librdkafka's msg_opaque;
// the low bit (free: both are pointer-aligned) tells them apart, so that an
// unlogged record costs no allocation.
struct Logged {
  producer::Delivery* done;
  logger::Logger log;  // already carries system=producer
};
constexpr uintptr_t kLoggedTag = 1;

// The sampled delivery record: every record at "debug", else 2 in 100.
bool sampled(bool debug) {
  if (debug) return true;
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 99)(rng) < 2;
}

// The caller's Delivery behind a message's opaque.
producer::Delivery* deliveryOf(uintptr_t opaque, std::unique_ptr<Logged>* logged) {
  if (opaque & kLoggedTag) {
    logged->reset(reinterpret_cast<Logged*>(opaque & ~kLoggedTag));
    return (*logged)->done;
  }
  return reinterpret_cast<producer::Delivery*>(opaque);
}

}  // namespace

Result<std::unique_ptr<Producer>> Producer::New(const Options& options, std::string topic,
                                                const metrics::ProducerMetrics& m,
                                                std::optional<logger::Logger> clientLog, FatalHook onFatal) {
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) {
    return Error::Wrap("can not get local hostname", Error(sys::LibcErrnoText(errno)));
  }
  const char* wrap = "kafka: creating a new producer failed";
  const Properties props = ClientProperties(options, host);
  // librdkafka's messages may quote a property's value.
  const Redactor redact(props);
  Result<ConfHandle> conf = BuildConf(props);
  if (!conf) return Error::Wrap(wrap, Error(redact(conf.error().Text())));

  auto p = std::make_unique<Producer>(Token{}, std::move(topic), m);
  p->debug_ = options.debug;
  p->onFatal_ = std::move(onFatal);
  if (!options.headers.empty()) {
    p->headers_.reset(rd_kafka_headers_new(options.headers.size()));
    for (const auto& [name, value] : options.headers) {
      rd_kafka_header_add(p->headers_.get(), name.data(), static_cast<ssize_t>(name.size()), value.data(),
                          static_cast<ssize_t>(value.size()));
    }
  }
  p->clientLog_.emplace(std::move(clientLog), redact);
  const bool transactional = !options.transactionalId.empty();
  // Under a transactional id the reports are events (see producer.h).
  if (transactional) {
    rd_kafka_conf_set_events(conf->get(), RD_KAFKA_EVENT_DR);
  } else {
    rd_kafka_conf_set_dr_msg_cb(conf->get(), &Producer::onDelivery);
  }
  rd_kafka_conf_set_log_cb(conf->get(), &Producer::onLog);
  rd_kafka_conf_set_error_cb(conf->get(), &Producer::onError);
  rd_kafka_conf_set_opaque(conf->get(), p.get());
  Result<KafkaHandle> rk = Connect(std::move(conf).value(), &p->startErrors_);
  if (!rk) return Error::Wrap(wrap, Error(redact(rk.error().Text())));
  p->kafkaProducer_ = std::move(rk).value();
  p->started_ = true;
  p->topicHandle_.reset(rd_kafka_topic_new(p->kafkaProducer_.get(), p->topic_.c_str(), nullptr));
  if (!p->topicHandle_) {
    return Error::Wrap(wrap, Error(rd_kafka_err2str(rd_kafka_last_error())));
  }
  if (transactional) {
    if (Error err = p->startTransactions(options, props)) {
      return Error::Wrap(wrap, Error(redact(err.Text()), err.Code()));
    }
    p->startThreads();
    return p;
  }

  // The client of the sends alone: the same properties, then (winning over
  // the raw properties) one record per batch and no wait for more. No second wait
  // for the cluster: the main client has just read its metadata, and this
  // one's sends wait in its queue for its own.
  Properties aloneProps = props;
  aloneProps.emplace_back("batch.num.messages", "1");
  aloneProps.emplace_back("linger.ms", "0");
  Result<ConfHandle> aloneConf = BuildConf(aloneProps);
  if (!aloneConf) return Error::Wrap(wrap, Error(redact(aloneConf.error().Text())));
  rd_kafka_conf_set_dr_msg_cb(aloneConf->get(), &Producer::onDelivery);
  rd_kafka_conf_set_log_cb(aloneConf->get(), &Producer::onLog);
  rd_kafka_conf_set_error_cb(aloneConf->get(), &Producer::onError);
  rd_kafka_conf_set_opaque(aloneConf->get(), p.get());
  char errstr[512];
  // rd_kafka_new owns the configuration only when it succeeds.
  p->aloneProducer_.reset(rd_kafka_new(RD_KAFKA_PRODUCER, aloneConf->get(), errstr, sizeof errstr));
  if (!p->aloneProducer_) return Error::Wrap(wrap, Error(redact(errstr)));
  (void)aloneConf->release();
  p->aloneTopic_.reset(rd_kafka_topic_new(p->aloneProducer_.get(), p->topic_.c_str(), nullptr));
  if (!p->aloneTopic_) {
    return Error::Wrap(wrap, Error(rd_kafka_err2str(rd_kafka_last_error())));
  }

  p->alonePoller_ = std::thread([raw = p.get()] { raw->pollLoop(raw->aloneProducer_.get(), "kafka-alone"); });
  p->startThreads();
  return p;
}

void Producer::startThreads() {
  metrics_.errors.Increment(0);
  metrics_.requests.Increment(0);
  poller_ = std::thread([this] { pollLoop(kafkaProducer_.get(), "kafka-reports"); });
  monitor_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "kafka-stats");
    monitorLoop();
  });
}

Producer::Producer(Token, std::string topic, const metrics::ProducerMetrics& m)
    : topic_(std::move(topic)), metrics_(m) {}

Producer::~Producer() {
  {
    sys::MutexLock lock(monitorMu_);
    monitorStop_ = true;
  }
  monitorCv_.NotifyAll();
  if (monitor_.joinable()) monitor_.join();
  polling_.store(false);
  if (poller_.joinable()) poller_.join();
  if (alonePoller_.joinable()) alonePoller_.join();
  // From here this thread serves the reports of both clients.
  for (rd_kafka_t* rk : {aloneProducer_.get(), kafkaProducer_.get()}) {
    if (rk == nullptr) continue;
    if (mainQueue_) {
      // With its reports as events, a flush would only wait for them.
      for (int i = 0; i < 20 && rd_kafka_outq_len(rk) > 0; ++i) serve(rk, 100);
    } else {
      rd_kafka_flush(rk, 2000);
    }
    rd_kafka_purge(rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    for (int i = 0; i < 100 && rd_kafka_outq_len(rk) > 0; ++i) serve(rk, 100);
  }
}

uintptr_t Producer::opaqueFor(const logger::Logger& log, producer::Delivery& done) const {
  if (!sampled(debug_)) return reinterpret_cast<uintptr_t>(&done);
  auto logged = std::make_unique<Logged>(Logged{&done, log.With({"system", "producer"})});
  // Owned by the delivery report (or by refused) from here.
  return reinterpret_cast<uintptr_t>(logged.release()) | kLoggedTag;
}

void Producer::refused(const rd_kafka_t* rk, rd_kafka_resp_err_t err, size_t bytes, Clock::time_point start,
                       uintptr_t opaque) {
  std::unique_ptr<Logged> logged;
  producer::Delivery* done = deliveryOf(opaque, &logged);
  account(true, bytes, std::chrono::duration<double>(Clock::now() - start).count());
  if (rk == kafkaProducer_.get()) noteRefusal(err);
  done->Delivered(Error(rd_kafka_err2str(err), err));
}

void Producer::ProduceAsync(const logger::Logger& log, std::span<const uint8_t> value, producer::Delivery& done) {
  produceOne(kafkaProducer_.get(), topicHandle_.get(), log, value, {}, done);
}

void Producer::ProduceAlone(const logger::Logger& log, std::span<const uint8_t> value, std::span<const uint8_t> key,
                            producer::Delivery& done) {
  if (!aloneProducer_) {
    const producer::Outgoing one{value, &done, key};
    ProduceBatch(log, std::span(&one, 1));
    return;
  }
  produceOne(aloneProducer_.get(), aloneTopic_.get(), log, value, key, done);
}

void Producer::produceOne(rd_kafka_t* rk, rd_kafka_topic_t* topic, const logger::Logger& log,
                          std::span<const uint8_t> value, std::span<const uint8_t> key, producer::Delivery& done) {
  const Clock::time_point start = Clock::now();
  const uintptr_t opaque = opaqueFor(log, done);
  // A copy of the fixed headers, owned by the client once it took the
  // record; still ours when it refused it.
  HeadersHandle headers(headers_ ? rd_kafka_headers_copy(headers_.get()) : nullptr);
  // No copy of the value: the caller keeps it alive until the report. (The
  // client copies a key.) An empty key is no key: a null pointer.
  const void* keyBytes = key.empty() ? nullptr : key.data();
  const rd_kafka_resp_err_t err =
      headers ? rd_kafka_producev(rk, RD_KAFKA_V_RKT(topic),
                                  RD_KAFKA_V_VALUE(const_cast<uint8_t*>(value.data()), value.size()),
                                  RD_KAFKA_V_KEY(keyBytes, key.size()), RD_KAFKA_V_HEADERS(headers.get()),
                                  RD_KAFKA_V_OPAQUE(reinterpret_cast<void*>(opaque)), RD_KAFKA_V_END)
              : rd_kafka_producev(rk, RD_KAFKA_V_RKT(topic),
                                  RD_KAFKA_V_VALUE(const_cast<uint8_t*>(value.data()), value.size()),
                                  RD_KAFKA_V_KEY(keyBytes, key.size()),
                                  RD_KAFKA_V_OPAQUE(reinterpret_cast<void*>(opaque)), RD_KAFKA_V_END);
  if (err) {
    refused(rk, err, value.size(), start, opaque);
    return;
  }
  (void)headers.release();  // the client's now
}

void Producer::ProduceBatch(const logger::Logger& log, std::span<const producer::Outgoing> sends) {
  if (sends.empty()) return;
  if (headers_) {
    for (const producer::Outgoing& o : sends) {
      produceOne(kafkaProducer_.get(), topicHandle_.get(), log, o.value, o.key, *o.done);
    }
    return;
  }
  const Clock::time_point start = Clock::now();
  // Per thread, so that a batch costs no allocation once it has grown.
  thread_local std::vector<rd_kafka_message_t> messages;
  messages.assign(sends.size(), rd_kafka_message_t{});
  for (size_t i = 0; i < sends.size(); ++i) {
    messages[i].payload = const_cast<uint8_t*>(sends[i].value.data());
    messages[i].len = sends[i].value.size();
    if (!sends[i].key.empty()) {
      messages[i].key = const_cast<uint8_t*>(sends[i].key.data());
      messages[i].key_len = sends[i].key.size();
    }
    messages[i]._private = reinterpret_cast<void*>(opaqueFor(log, *sends[i].done));
  }
  // Partition "unassigned": the partitioner places each record, as for a
  // single send. No copy: the callers keep the values alive until their
  // reports. A record taken by the client may be reported (and its Delivery
  // reused) before this returns; only the refused ones are looked at here,
  // through the array's own fields.
  rd_kafka_produce_batch(topicHandle_.get(), RD_KAFKA_PARTITION_UA, 0, messages.data(),
                         static_cast<int>(messages.size()));
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].err) {
      refused(kafkaProducer_.get(), messages[i].err, messages[i].len, start,
              reinterpret_cast<uintptr_t>(messages[i]._private));
    }
  }
}

void Producer::PurgeInFlight() {
  for (rd_kafka_t* rk : {kafkaProducer_.get(), aloneProducer_.get()}) {
    if (rk != nullptr) rd_kafka_purge(rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
  }
}

void Producer::onDelivery(rd_kafka_t* rk, const rd_kafka_message_t* msg, void* opaque) {
  auto* self = static_cast<Producer*>(opaque);
  // Readiness follows the main client: the other sends only what a broker
  // refused in a shared batch.
  const bool fromMain = rk == self->kafkaProducer_.get();
  // A progress record carries no Delivery: its outcome is the commit's.
  if (msg->_private == nullptr) return;
  std::unique_ptr<Logged> logged;
  producer::Delivery* done = deliveryOf(reinterpret_cast<uintptr_t>(msg->_private), &logged);
  // Measured by librdkafka from the produce call, in microseconds.
  const int64_t latency = rd_kafka_message_latency(msg);
  self->account(msg->err != RD_KAFKA_RESP_ERR_NO_ERROR, msg->len,
                latency > 0 ? static_cast<double>(latency) / 1e6 : 0.0);
  if (msg->err) {
    if (fromMain) self->noteRefusal(msg->err);
    done->Delivered(Error(rd_kafka_err2str(msg->err), msg->err));
    return;
  }
  // Loaded first: the stores, which take the line for themselves, are rare.
  if (fromMain) {
    if (!self->reachable_.load(std::memory_order_relaxed)) self->reachable_.store(true, std::memory_order_relaxed);
    if (self->refusing_.load(std::memory_order_relaxed) != 0) self->refusing_.store(0, std::memory_order_relaxed);
  }
  if (logged) {
    char text[512];
    std::snprintf(text, sizeof text, "message delivered to topic %s [%d] at offset %lld", rd_kafka_topic_name(msg->rkt),
                  static_cast<int>(msg->partition), static_cast<long long>(msg->offset));
    // A delivery record that cannot be written stops the process: the
    // service would otherwise run on without the log its operators rely on.
    if (Error err = logged->log.LogInfo({"msg", text})) sys::ExitOnFatal(err);
  }
  done->Delivered(Error());
}

void Producer::onLog(const rd_kafka_t* rk, int level, const char* facility, const char* text) {
  const auto* self = rk ? static_cast<const Producer*>(rd_kafka_opaque(rk)) : nullptr;
  if (self && self->clientLog_) self->clientLog_->Write(level, facility ? facility : "", text ? text : "");
}

std::string_view Producer::Refusing() const {
  const int code = refusing_.load(std::memory_order_relaxed);
  return code == 0 ? std::string_view() : rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(code));
}

void Producer::noteRefusal(rd_kafka_resp_err_t err) {
  if (producer::ClassifyDelivery(err).refusal != producer::Refusal::kCluster) return;
  if (refusing_.load(std::memory_order_relaxed) != err) refusing_.store(err, std::memory_order_relaxed);
}

void Producer::onError(rd_kafka_t* rk, int err, const char* reason, void* opaque) {
  auto* self = static_cast<Producer*>(opaque);
  // Only the main client's errors speak for readiness and the start (the
  // client of the sends alone is made after the start's wait, and its
  // callbacks run only once it is stored).
  const bool fromMain = rk != self->aloneProducer_.get();
  if (fromMain && err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
    self->reachable_.store(false, std::memory_order_relaxed);
  }
  if (err == RD_KAFKA_RESP_ERR__FATAL) {
    // The reason behind it (the error callback's own text is generic).
    char why[512] = {};
    const rd_kafka_resp_err_t cause = rd_kafka_fatal_error(rk, why, sizeof why);
    const std::string text = std::string("kafka: fatal producer error, no record can be sent any more: ") +
                             rd_kafka_err2name(cause) + ": " + why;
    onLog(rk, 2, "FATAL", text.c_str());  // LOG_CRIT
    // Seen while New waits for the cluster, it fails the start instead.
    self->startErrors_.Note(RD_KAFKA_RESP_ERR__FATAL, text);
    if (self->started_ && self->onFatal_ && !self->fatalSeen_.exchange(true)) self->onFatal_(Error(text, cause));
    return;
  }
  const std::string why = reason ? reason : rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(err));
  if (fromMain) self->startErrors_.Note(static_cast<rd_kafka_resp_err_t>(err), why);
  const std::string text = std::string(rd_kafka_name(rk)) + ": " + why;
  onLog(rk, 3, "ERROR", text.c_str());  // LOG_ERR, librdkafka's own level for these
}

void Producer::account(bool failed, size_t bytes, double seconds) {
  metrics_.requests.Increment();
  if (failed) metrics_.errors.Increment();
  metrics_.delay.Observe(seconds);
  count_.fetch_add(1, std::memory_order_relaxed);
  bytes_.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
}

void Producer::pollLoop(rd_kafka_t* rk, const char* threadName) {
  ::pthread_setname_np(::pthread_self(), threadName);  // every report of rk's sends runs here
  // rd_kafka_poll returns as soon as a report is ready; the timeout only
  // bounds how late the loop notices the stop.
  while (polling_.load(std::memory_order_relaxed)) serve(rk, 100);
}

void Producer::serve(rd_kafka_t* rk, int timeoutMs) {
  if (mainQueue_ && rk == kafkaProducer_.get()) {
    serveEvents(rk, timeoutMs);
  } else {
    rd_kafka_poll(rk, timeoutMs);
  }
}

void Producer::monitorLoop() {
  sys::MutexLock lock(monitorMu_);
  Clock::time_point tick = Clock::now();
  for (;;) {
    tick += std::chrono::seconds(1);
    while (!monitorStop_ && monitorCv_.WaitUntil(monitorMu_, tick)) {}
    if (monitorStop_) return;
    const int64_t count = count_.exchange(0);
    const int64_t bytes = bytes_.exchange(0);
    metrics_.eventsPerSecond.Set(static_cast<double>(count));
    metrics_.megabytesPerSecond.Set(static_cast<double>(bytes) / 1024.0 / 1024.0);
  }
}

}  // namespace kestrel::kafka
