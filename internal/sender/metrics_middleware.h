// Middleware: request metrics around the send path (the outermost stage).
#pragma once

#include <memory>

#include "internal/sender/sender.h"
#include "kit/metrics/metrix.h"

namespace kestrel::instrumentation {

class Middleware final : public sender::LocalQueueSender {
 public:
  Middleware(const metrics::Metrix& m, const sender::LocalQueueSender& next);

  // Counts and times every call, aborted ones included.
  Error Send(const avroquenda::Event* event) const override;

 private:

  const sender::LocalQueueSender& next_;
  // Looked up once: the hot path touches only the handles.
  prometheus::Gauge* activeConnections_;
  prometheus::Counter* requests_;
  metrics::SumCountSummary* duration_;
};

std::unique_ptr<sender::LocalQueueSender> NewAppIntrumentation(const metrics::Metrix& m,
                                                               const sender::LocalQueueSender& next);

}  // namespace kestrel::instrumentation
