// MetricsMiddleware: active_connections, requests_counter, requests_duration_seconds,
// batch_requests, batch_events.
#include "internal/sender/metrics_middleware.h"

#include <chrono>

namespace kestrel::sender {
namespace {

// Runs the on-exit steps whether the inner call returns or aborts, for a
// call that carries `events` events.
class OnExit {
 public:
  OnExit(prometheus::Gauge* active, prometheus::Counter* requests, metrics::SumCountSummary* duration,
         uint64_t events)
      : active_(active), requests_(requests), duration_(duration), events_(events),
        start_(std::chrono::steady_clock::now()) {
    if (active_ != nullptr) active_->Increment();
  }
  ~OnExit() {
    if (active_ != nullptr) active_->Decrement();
    if (requests_ != nullptr) requests_->Increment(static_cast<double>(events_));
    if (duration_ != nullptr) {
      duration_->ObserveMany(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(),
                             events_);
    }
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  prometheus::Gauge* active_;
  prometheus::Counter* requests_;
  metrics::SumCountSummary* duration_;
  uint64_t events_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

MetricsMiddleware::MetricsMiddleware(const metrics::Metrix& m, const LocalQueueSender& next)
    : next_(next),
      activeConnections_(m.Gauge("active_connections")),
      requests_(m.Counter("requests_counter")),
      duration_(m.Summary("requests_duration_seconds")),
      batchRequests_(m.Counter("batch_requests")),
      batchEvents_(m.Summary("batch_events")) {}

Error MetricsMiddleware::Send(const event::Event& event) const {
  OnExit guard(activeConnections_, requests_, duration_, 1);
  return next_.Send(event);
}

void MetricsMiddleware::SendBatch(const EncodedBatch& batch) const {
  OnExit guard(activeConnections_, requests_, duration_, batch.Count());
  if (batchRequests_ != nullptr) batchRequests_->Increment();
  if (batchEvents_ != nullptr) batchEvents_->Observe(static_cast<double>(batch.Count()));
  next_.SendBatch(batch);
}

std::unique_ptr<LocalQueueSender> NewMetricsMiddleware(const metrics::Metrix& m,
                                                               const LocalQueueSender& next) {
  return std::make_unique<MetricsMiddleware>(m, next);
}

}  // namespace kestrel::sender
