// The send path's innermost stage: encode one event as Avro and append the
// bytes to the local buffer. LocalQueueSender is the one-operation interface
// shared with the two decorators stacked on top of it.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "internal/avro/converter.h"
#include "internal/queue/queue.h"
#include "internal/event/event.h"
#include "kit/logger/logger.h"
#include "kit/metrics/metrix.h"
#include "kit/result/result.h"

namespace kestrel::sender {

// Thrown when the buffer refuses an item or a required log record cannot be
// written. It ends the whole request: decorators run their on-exit steps and
// the HTTP server drops the connection without a response.
class Abort : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LocalQueueSender {
 public:
  virtual ~LocalQueueSender() = default;
  // `event` may be null (an error is returned). Throws Abort.
  virtual Error Send(const event::Event* event) const = 0;
};

// The largest value the Kafka producer takes (its message.max.bytes). A
// larger datum could never leave the buffer, so it is refused up front.
inline constexpr size_t kMaxRecordBytes = 1'000'000;

class Sender final : public LocalQueueSender {
 public:
  // Adds 1 to the "timeouts" counter of `m`. Never fails; a Result like
  // every New.
  static Result<Sender> New(const avro::Converter& encoder, queue::Queue& queue, logger::Logger log,
                            const metrics::Metrix& m);

  // Errors: "empty msg string" for a null event; the converter's error (no
  // code: a server error) for an event that the encoding refuses, after an
  // error record; an error with code 413 for an event whose encoding is
  // larger than kMaxRecordBytes. Nothing is stored on any error.
  Error Send(const event::Event* event) const override;

 private:
  Sender(const avro::Converter& encoder, queue::Queue& queue, logger::Logger log)
      : encoder_(encoder), queue_(queue), logger_(std::move(log)) {}

  const avro::Converter& encoder_;
  queue::Queue& queue_;
  logger::Logger logger_;  // carries system=streamer
};

}  // namespace kestrel::sender
