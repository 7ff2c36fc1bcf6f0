// The buffer's gauges and the delivery latency, attached to the
// process-wide registry.
#include "cmd/kestreld/buffer_gauges.h"

#include <time.h>

#include <algorithm>
#include <memory>

namespace kestrel::kestreld {

// Registers gauges that compute their values through callbacks, so appends and deliveries need not
// update them, and a latency histogram that the caller must fill itself. The size and age
// callbacks keep a reference to the buffer and nothing here detaches them, so the buffer must
// outlive their use.
void ExposeBufferGauges(buffer::Buffer& buffer, int64_t softLimit) {
  metrics::AttachToDefaultRegistry(std::make_shared<metrics::CallbackGauge>(
      "circular_buffer_items", "Items in the buffer: appended and not yet delivered (sends in flight included)",
      [&buffer] { return static_cast<double>(buffer.Size()); }));
  // Captured by value below, since the parameter is gone by the time the callback runs.
  const auto limit = static_cast<double>(softLimit);
  metrics::AttachToDefaultRegistry(std::make_shared<metrics::CallbackGauge>(
      "circular_buffer_items_soft_limit",
      "Configured buffer size (buffer.items_soft_limit) at which the service stops in order",
      [limit] { return limit; }));
  metrics::AttachToDefaultRegistry(std::make_shared<metrics::CallbackGauge>(
      "circular_buffer_oldest_item_age_seconds",
      "Seconds since the oldest item waiting in the buffer was first appended (0: none waits)", [&buffer] {
        const int64_t appended = buffer.OldestAppendTime();
        // A negative time means that no item waits. Without this check, -1 at clock time
        // 1700000000 would show an age of 1700000001 seconds.
        if (appended < 0) return 0.0;
        // A wall clock set back must not show a negative age.
        return static_cast<double>(std::max<int64_t>(0, static_cast<int64_t>(::time(nullptr)) - appended));
      }));
}

// Each call attaches a new histogram under the same name, so call it once and share the returned
// pointer.
std::shared_ptr<metrics::AtomicHistogram> ExposeDeliveryLatency() {
  auto histogram = std::make_shared<metrics::AtomicHistogram>(
      "kafka_delivery_latency_seconds",
      "Seconds from an item's first append to the buffer to Kafka's report that it stored the item (items "
      "appended by this process)",
      std::vector<double>{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300, 900,
                          3600});
  metrics::AttachToDefaultRegistry(histogram);
  return histogram;
}

}  // namespace kestrel::kestreld
