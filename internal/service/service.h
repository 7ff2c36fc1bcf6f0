// The HTTP face of ingestion: the "/push" transport (request decoder,
// endpoint, response and error encoders, error handler) and the "/buffer"
// size report.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/queue/queue.h"
#include "internal/sender/sender.h"
#include "internal/event/event.h"
#include "kit/config/settings.h"
#include "kit/httpserver/server.h"
#include "kit/logger/logger.h"
#include "kit/result/result.h"

namespace kestrel::service {

// An error that carries the HTTP status it should be answered with.
class PayloadError {
 public:
  explicit PayloadError(kestrel::Error err, int statusCode = 400)
      : err_(std::move(err)), statusCode_(statusCode) {}

  const std::string& Text() const { return err_.Text(); }
  int StatusCode() const { return statusCode_; }
  // {"context":"<text>"}: compact, no line end.
  std::string MarshalJSON() const;

 private:
  kestrel::Error err_;
  int statusCode_;
};

// Hands the event to `sender`; a failure is wrapped with
// "could not send message to Local Queue".
class SendEndpoint {
 public:
  explicit SendEndpoint(const sender::LocalQueueSender& sender) : sender_(sender) {}
  // The wrapped error, or none when the event was sent.
  kestrel::Error Send(const event::Event& event) const;

 private:
  const sender::LocalQueueSender& sender_;
};

SendEndpoint MakeSendEndpoint(const sender::LocalQueueSender& sender);

// The keys MakePushHandler reads.
inline constexpr std::string_view kSettingKeys[] = {"general.event_age_warning"};

// The "/push" handler. Only POST passes; the body must be an event with a
// date. An event older than general.event_age_warning is accepted and
// logged as a warning. `errorSink` gets one record, with the pair err, for
// each request that fails in decoding, in the endpoint or in writing.
httpserver::Handler MakePushHandler(SendEndpoint endpoint, logger::Logger log,
                                    config::Settings settings, logger::Logger errorSink);

// The "/buffer" handler: {"size": N} for any method.
httpserver::Handler MakeBufferHandler(const queue::Queue& queue);

}  // namespace kestrel::service
