// LoggingMiddleware: one debug record per send call, with the event (for a
// batch, the number of events), the result and the time taken.
#pragma once

#include "internal/sender/sender.h"
#include "kit/logger/logger.h"

namespace kestrel::sender {

class LoggingMiddleware final : public BufferSender {
 public:
  LoggingMiddleware(logger::Logger log, const BufferSender& next) : logger_(std::move(log)), next_(next) {}

  // Writes the record on every exit, an abort of the inner call included;
  // a record that cannot be written aborts the request.
  Error Send(const event::Event& event) const override;
  void SendBatch(const EncodedBatch& batch) const override;

 private:
  logger::Logger logger_;
  const BufferSender& next_;
};

}  // namespace kestrel::sender
