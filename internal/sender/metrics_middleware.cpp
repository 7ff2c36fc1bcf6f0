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
  OnExit(const metrics::RequestMetrics& m, uint64_t events)
      : metrics_(m), events_(events), start_(std::chrono::steady_clock::now()) {
    metrics_.activeConnections.Increment();
  }
  // Runs during unwinding too, so an Abort from the inner call is still counted and timed before
  // it travels on.
  ~OnExit() {
    metrics_.activeConnections.Decrement();
    metrics_.requests.Increment(static_cast<double>(events_));
    // A batch of 50 events that took 0.2 s adds 0.2 to the sum and 50 to the count.
    metrics_.duration.ObserveMany(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(),
                                  events_);
  }
  // A copy would decrement activeConnections a second time for a single increment.
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  const metrics::RequestMetrics& metrics_;
  uint64_t events_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

// `m` is copied into the member, but `next` is only referenced and must outlive this object.
MetricsMiddleware::MetricsMiddleware(const metrics::RequestMetrics& m, const BufferSender& next)
    : next_(next), metrics_(m) {}

Error MetricsMiddleware::Send(const event::Event& event) const {
  // The guard needs a name: an unnamed temporary would be destroyed before the inner call starts.
  OnExit guard(metrics_, 1);
  return next_.Send(event);
}

void MetricsMiddleware::SendBatch(const EncodedBatch& batch) const {
  OnExit guard(metrics_, batch.Count());
  // Recorded before the inner call, so a batch whose append aborts is counted as well.
  metrics_.batchRequests.Increment();
  metrics_.batchEvents.Observe(static_cast<double>(batch.Count()));
  next_.SendBatch(batch);
}

std::unique_ptr<BufferSender> NewMetricsMiddleware(const metrics::RequestMetrics& m, const BufferSender& next) {
  return std::make_unique<MetricsMiddleware>(m, next);
}

}  // namespace kestrel::sender
