// The batch replay's way out: where the events it encoded go. Either to
// Kafka, through the producer, with the record's shape (its key and frame)
// applied; or, under exactly-once delivery (ReplayOptions::throughBuffer),
// into the buffer as bare datums, as the service's own sends append them,
// so that the dispatcher's transactions carry them and nothing reaches Kafka
// outside one. The replay picks its sink once (MakeSink) and never asks
// which one it has.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/buffer/buffer.h"
#include "internal/producer/producer.h"
#include "internal/record/shape.h"
#include "kit/logger/logger.h"
#include "kit/result/result.h"

namespace kestrel::failover {

// One encoded event on its way out, kept by a replay's slot. Its sink reports
// it exactly once: Delivered (Kafka's answer; through the buffer, an unset
// error: appended) or, through the buffer alone, Refused.
struct Parcel : producer::Delivery {
  // The buffer did not take the event: nothing else will.
  virtual void Refused(const Error& err) = 0;

  std::string datum;  // the bare encoded event, filled before Prepare
  // The producer sink's: the value and key Kafka gets (views into datum or
  // the two strings below), and their storage when they are not views.
  std::span<const uint8_t> value;
  std::span<const uint8_t> key;
  std::string framed;
  std::string keyText;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Readies a parcel whose datum is filled for its hand-over; the reader's.
  virtual void Prepare(Parcel& parcel) const = 0;
  // Hands the parcels over in file order, from one thread at a time. Their
  // reports may come before this returns, on this thread, or later on
  // another (the producer's delivery thread).
  virtual void Hand(const logger::Logger& log, std::span<Parcel* const> parcels) = 0;
};

// The sink the replay options ask for: the buffer's under throughBuffer,
// else the producer's with `shape`.
std::unique_ptr<Sink> MakeSink(bool throughBuffer, producer::KafkaProducer& producer, buffer::Buffer& buffer,
                               const record::Shape& shape);

}  // namespace kestrel::failover
