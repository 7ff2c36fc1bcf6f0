// The send path's innermost stage: encode events as Avro and append the
// bytes to the buffer. BufferSender is the interface shared with
// the two decorators stacked on top of it; Encoder is the encoding step
// alone, which a batch runs for every event before anything is stored.
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/avro/converter.h"
#include "internal/buffer/buffer.h"
#include "internal/event/event.h"
#include "internal/metrics/handles.h"
#include "kit/logger/logger.h"
#include "kit/result/result.h"

namespace kestrel::sender {

// Thrown when the buffer refuses an item or a required log record cannot be
// written. It ends the whole request: decorators run their on-exit steps and
// the HTTP server drops the connection without a response.
class Abort : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest value the Kafka producer takes (its message.max.bytes). A
// larger datum could never leave the buffer, so it is refused up front.
inline constexpr size_t kMaxRecordBytes = 1'000'000;

// Events encoded for one append, in order, their data back to back in one
// buffer. A caller keeps one batch and clears it for each request, so that
// a steady load stops allocating once the buffers have grown.
class EncodedBatch {
 public:
  void Clear();
  size_t Count() const { return views_.size(); }
  // The items, valid until the batch changes.
  std::span<const std::string_view> Items() const { return views_; }
  // Gives back the buffers that a large batch grew past what a usual one
  // needs (kept: 1 MiB of data, 10,000 items).
  void Trim();

 private:
  friend class Encoder;
  void add(std::string_view datum);

  std::string bytes_;
  std::vector<std::string_view> views_;  // into bytes_, made again when it moves
  std::string datum_;                    // the encoder's scratch
};

// The encoding step: an event as the Avro datum that the buffer stores.
class Encoder {
 public:
  // Error records go through `log`, with the pair system=streamer.
  Encoder(const avro::Converter& converter, const logger::Logger& log);

  // The datum into *datum, replacing it (its capacity is kept). Errors: the
  // converter's (no code: a server error) for an event that the encoding
  // refuses, after an error record (one that cannot be written throws
  // Abort); code 413 for a datum larger than kMaxRecordBytes.
  Error EncodeTo(const event::Event& event, std::string* datum) const;
  // The datum appended to *batch; the same errors, *batch unchanged then.
  Error Append(const event::Event& event, EncodedBatch* batch) const;

 private:
  const avro::Converter& converter_;
  logger::Logger logger_;  // carries system=streamer
};

class BufferSender {
 public:
  virtual ~BufferSender() = default;
  // Throws Abort.
  virtual Error Send(const event::Event& event) const = 0;
  // Appends the events of `batch` in order, as one append. Throws Abort
  // when the buffer refuses them; the items before the one it failed on
  // may stay stored.
  virtual void SendBatch(const EncodedBatch& batch) const = 0;
};

class Sender final : public BufferSender {
 public:
  // Adds 1 to `m`'s timeouts counter. Never fails; a Result like every New.
  static Result<Sender> New(const Encoder& encoder, buffer::Buffer& buffer, const metrics::SenderMetrics& m);

  // Errors: the Encoder's. Nothing is stored on any error.
  Error Send(const event::Event& event) const override;
  void SendBatch(const EncodedBatch& batch) const override;

 private:
  Sender(const Encoder& encoder, buffer::Buffer& buffer) : encoder_(encoder), buffer_(buffer) {}

  const Encoder& encoder_;
  buffer::Buffer& buffer_;
};

}  // namespace kestrel::sender
