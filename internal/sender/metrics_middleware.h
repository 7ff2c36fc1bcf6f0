// MetricsMiddleware: request metrics around the send path (the outermost stage).
#pragma once

#include <memory>

#include "internal/sender/sender.h"
#include "kit/metrics/metrix.h"

namespace kestrel::sender {

class MetricsMiddleware final : public LocalQueueSender {
 public:
  MetricsMiddleware(const metrics::Metrix& m, const LocalQueueSender& next);

  // Counts and times every call, aborted ones included.
  Error Send(const event::Event* event) const override;

 private:

  const LocalQueueSender& next_;
  // Looked up once: the hot path touches only the handles.
  prometheus::Gauge* activeConnections_;
  prometheus::Counter* requests_;
  metrics::SumCountSummary* duration_;
};

std::unique_ptr<LocalQueueSender> NewMetricsMiddleware(const metrics::Metrix& m,
                                                               const LocalQueueSender& next);

}  // namespace kestrel::sender
