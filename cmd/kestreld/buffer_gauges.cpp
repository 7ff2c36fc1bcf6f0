// The buffer's gauges, attached to the process-wide registry.
#include "cmd/kestreld/buffer_gauges.h"

#include <memory>

#include "kit/metrics/collectable.h"

namespace kestrel::kestreld {

void ExposeBufferGauges(const queue::Queue& queue, int64_t softLimit) {
  metrics::AttachToDefaultRegistry(std::make_shared<metrics::CallbackGauge>(
      "circular_buffer_items", "Items in the buffer: appended and not yet delivered (sends in flight included)",
      [&queue] { return static_cast<double>(queue.Size()); }));
  const auto limit = static_cast<double>(softLimit);
  metrics::AttachToDefaultRegistry(std::make_shared<metrics::CallbackGauge>(
      "circular_buffer_items_soft_limit",
      "Configured buffer size (buffer.items_soft_limit) at which the service stops in order",
      [limit] { return limit; }));
}

}  // namespace kestrel::kestreld
