// MetricsMiddleware: active_connections, requests_counter, requests_duration_seconds.
#include "internal/sender/metrics_middleware.h"

#include <chrono>

namespace kestrel::sender {
namespace {

// Runs the on-exit steps whether the inner call returns or aborts.
class OnExit {
 public:
  OnExit(prometheus::Gauge* active, prometheus::Counter* requests, metrics::SumCountSummary* duration)
      : active_(active), requests_(requests), duration_(duration),
        start_(std::chrono::steady_clock::now()) {
    if (active_ != nullptr) active_->Increment();
  }
  ~OnExit() {
    if (active_ != nullptr) active_->Decrement();
    if (requests_ != nullptr) requests_->Increment();
    if (duration_ != nullptr) {
      duration_->Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    }
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  prometheus::Gauge* active_;
  prometheus::Counter* requests_;
  metrics::SumCountSummary* duration_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

MetricsMiddleware::MetricsMiddleware(const metrics::Metrix& m, const LocalQueueSender& next)
    : next_(next),
      activeConnections_(m.Gauge("active_connections")),
      requests_(m.Counter("requests_counter")),
      duration_(m.Summary("requests_duration_seconds")) {}

Error MetricsMiddleware::Send(const event::Event* event) const {
  OnExit guard(activeConnections_, requests_, duration_);
  return next_.Send(event);
}

std::unique_ptr<LocalQueueSender> NewMetricsMiddleware(const metrics::Metrix& m,
                                                               const LocalQueueSender& next) {
  return std::make_unique<MetricsMiddleware>(m, next);
}

}  // namespace kestrel::sender
