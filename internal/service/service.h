// The HTTP face of ingestion: the "/push" and "/push/batch" transports
// (request decoders, endpoint, response and error encoders, error handler)
// and the "/buffer" size report.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/buffer/buffer.h"
#include "internal/event/event.h"
#include "internal/metrics/handles.h"
#include "internal/sender/sender.h"
#include "internal/service/rejects.h"
#include "kit/httpserver/server.h"
#include "kit/logger/logger.h"
#include "kit/result/result.h"

namespace kestrel::service {

// An error that carries the HTTP status it should be answered with.
class PayloadError {
 public:
  explicit PayloadError(kestrel::Error err, int statusCode = 400) : err_(std::move(err)), statusCode_(statusCode) {}

  const std::string& Text() const { return err_.Text(); }
  int StatusCode() const { return statusCode_; }
  // {"context":"<text>"}: compact, no line end.
  std::string MarshalJSON() const;

 private:
  kestrel::Error err_;
  int statusCode_;
};

// Hands events to the send path: one at a time to `sender` (a failure is
// wrapped with "could not send message to Local Queue"), or a batch that
// `encoder` encoded beforehand.
class SendEndpoint {
 public:
  SendEndpoint(const sender::BufferSender& sender, const sender::Encoder& encoder)
      : sender_(sender), encoder_(encoder) {}
  // The wrapped error, or none when the event was sent.
  kestrel::Error Send(const event::Event& event) const;
  const sender::Encoder& Encoding() const { return encoder_; }
  // Throws sender::Abort when the buffer refuses the batch.
  void SendBatch(const sender::EncodedBatch& batch) const { sender_.SendBatch(batch); }

 private:
  const sender::BufferSender& sender_;
  const sender::Encoder& encoder_;
};

SendEndpoint MakeSendEndpoint(const sender::BufferSender& sender, const sender::Encoder& encoder);

// What the push handlers are told at start-up.
struct PushSettings {
  // An older event is accepted and logged as a warning.
  std::chrono::nanoseconds eventAge{0};
  // A body larger than this once decompressed gets 413: the listener's own
  // body limit, which the body as sent met already.
  std::uint64_t maxBodyBytes = 0;
  // A batch with more events gets 413; at least 1.
  std::size_t maxBatchEvents = 10'000;
};

// The "/push" handler. Only POST passes; the body (plain, or compressed as
// its Content-Encoding says: gzip or zstd) must be an event with a date. An
// old event is accepted and logged as a warning through `log`. `errorSink`
// gets one record, with the pair err, for each request that is refused or
// fails; `m` counts the bodies that could not be decompressed; `rejects`
// counts the refused requests by reason. Under
// SyncPolicy::kAlways (`buffer`'s policy) the 200 waits for the flush that
// covers the event; a flush that fails drops the request without an answer,
// as a failed append does.
httpserver::Handler MakePushHandler(SendEndpoint endpoint, buffer::Buffer& buffer, logger::Logger log,
                                    PushSettings settings, logger::Logger errorSink, const metrics::PushMetrics& m,
                                    RejectCounts& rejects);

// The "/push/batch" handler: the same, for a body of events one per line
// (newline-delimited JSON; "\r\n" ends a line too, empty lines are skipped,
// the last line needs no end). Every line is decoded, checked and encoded
// before anything is stored, and the first one that fails refuses the whole
// batch ("line K: ..."). The events are then appended in order as one
// append, and the answer says how many they were; under SyncPolicy::kAlways
// it waits, as a push's does, for the flush that covers the whole batch. A
// refused batch counts once in `rejects`.
httpserver::Handler MakeBatchHandler(SendEndpoint endpoint, buffer::Buffer& buffer, logger::Logger log,
                                     PushSettings settings, logger::Logger errorSink, const metrics::PushMetrics& m,
                                     RejectCounts& rejects);

// The "/buffer" handler: {"size": N} for any method.
httpserver::Handler MakeBufferHandler(const buffer::Buffer& buffer);

}  // namespace kestrel::service
