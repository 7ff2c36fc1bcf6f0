// LoggingMiddleware: one debug record per send call, with the event, the
// result and the time taken.
#pragma once

#include "internal/sender/sender.h"
#include "kit/logger/logger.h"

namespace kestrel::internallogger {

class LoggingMiddleware final : public sender::LocalQueueSender {
 public:
  LoggingMiddleware(logger::Logger log, const sender::LocalQueueSender& next)
      : logger_(std::move(log)), next_(next) {}

  // Writes the record on every exit, an abort of the inner call included;
  // a record that cannot be written aborts the request.
  Error Send(const avroquenda::Event* event) const override;

 private:
  logger::Logger logger_;
  const sender::LocalQueueSender& next_;
};

}  // namespace kestrel::internallogger
