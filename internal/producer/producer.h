// KafkaProducer: the service's one way of writing a value to Kafka, with a
// Kafka implementation (internal/producer/kafka) and a mock that sends
// nothing (internal/producer/mock).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kit/logger/logger.h"
#include "kit/result/result.h"

namespace kestrel::producer {

// Receives the outcome of one asynchronous send. One object may serve many
// sends one after the other (a dispatcher slot keeps one), so that a send in
// flight costs no allocation of the caller's.
class Delivery {
 public:
  virtual ~Delivery() = default;
  // Called exactly once per ProduceAsync: on the producer's delivery thread
  // when the broker answered or the client gave up, or on the caller's thread
  // before ProduceAsync returns when the client refused the record at once.
  // An unset error means the broker stored the record; a set one carries
  // the client's error code (rd_kafka_resp_err_t) as its code, 0 when it has
  // none, which ClassifyDelivery (refusal.h) reads. Must not block long:
  // it holds up the delivery of every other record.
  virtual void Delivered(Error err) = 0;
};

// One send of a batch (ProduceBatch): the value, who learns the outcome, and
// the record's key (empty: no key). Neither bytes are copied: they stay
// valid until the report.
struct Outgoing {
  std::span<const uint8_t> value;
  Delivery* done;
  std::span<const uint8_t> key = {};
};

// What a send needs of the settings (the topic, the log level) is read once,
// when the implementation is made.
class KafkaProducer {
 public:
  virtual ~KafkaProducer() = default;

  // Starts the send of one record without a key to the topic `kafka.topic`
  // (with the fixed headers `kafka.headers`, as every send) and returns
  // without waiting; `done` learns the outcome. Safe to call from many
  // threads at once. The value is not copied: it, `log` and `done` must stay
  // valid until `done.Delivered` has been called.
  virtual void ProduceAsync(const logger::Logger& log, std::span<const uint8_t> value, Delivery& done) = 0;

  // Starts every send of `sends`, in order, as ProduceAsync would, in one
  // call to the client where it allows that. Each `done` is called exactly
  // once, as for ProduceAsync.
  virtual void ProduceBatch(const logger::Logger& log, std::span<const Outgoing> sends) {
    for (const Outgoing& s : sends) ProduceAsync(log, s.value, *s.done);
  }

  // Sends one record in a batch of its own, so that a refusal concerns it
  // alone: a broker checks its limits (max.message.bytes) and validates
  // records per batch, and fails every record of a refused batch with the
  // same code. Otherwise as one send of ProduceBatch (the key, the headers,
  // the report). A producer that sends no batches sends it as any other.
  virtual void ProduceAlone(const logger::Logger& log, std::span<const uint8_t> value, std::span<const uint8_t> key,
                            Delivery& done) {
    const Outgoing one{value, &done, key};
    ProduceBatch(log, std::span(&one, 1));
  }

  // Gives up every send still queued in the client or in flight to a broker:
  // each gets its report at once, with an error, whether or not a broker has
  // stored it already. For a bounded stop. A producer that keeps nothing
  // pending has nothing to do.
  virtual void PurgeInFlight() {}

  // False once the client has reported every broker down, until a record is
  // delivered again: the last thing the producer learned of the cluster, for
  // readiness to report. Cheap and safe from any thread. A producer that
  // needs no broker is always reachable.
  virtual bool BrokersReachable() const { return true; }

  // The client's text of the last error that refused every record of the
  // topic or the cluster (Refusal::kCluster, e.g. "Broker: Unknown topic or
  // partition"), empty once a record is delivered again: for readiness to
  // report. Cheap and safe from any thread; the text is static.
  virtual std::string_view Refusing() const { return {}; }
};

}  // namespace kestrel::producer
