// MetricsMiddleware: request metrics around the send path (the outermost stage).
#pragma once

#include <memory>

#include "internal/metrics/handles.h"
#include "internal/sender/sender.h"

namespace kestrel::sender {

// requests_counter and requests_duration_seconds count events: a batch adds
// its events to the counter, and its time to the summary's sum and its
// events to the summary's count. active_connections counts the calls in
// progress. batch_requests and batch_events (a summary of the events per
// batch) count the batches.
class MetricsMiddleware final : public BufferSender {
 public:
  MetricsMiddleware(const metrics::RequestMetrics& m, const BufferSender& next);

  // Counts and times every call, aborted ones included.
  Error Send(const event::Event& event) const override;
  void SendBatch(const EncodedBatch& batch) const override;

 private:
  const BufferSender& next_;
  const metrics::RequestMetrics metrics_;
};

std::unique_ptr<BufferSender> NewMetricsMiddleware(const metrics::RequestMetrics& m, const BufferSender& next);

}  // namespace kestrel::sender
