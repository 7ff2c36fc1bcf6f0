// What lets an operator watch the buffer and the delivery from the metrics
// listener: "circular_buffer_items", the items waiting (the size "/buffer"
// answers, read at every scrape), "circular_buffer_items_soft_limit", the
// configured buffer.items_soft_limit at which the service stops in order,
// "circular_buffer_oldest_item_age_seconds", how long ago the oldest item
// waiting was first appended (0 when none waits; read from its index item
// at every scrape), and "kafka_delivery_latency_seconds", the time from an
// item's first append to Kafka's report that it stored it, for the items
// this process appended. Alerts on a growing or nearly full buffer, on a
// stalled delivery and on a slow one need them.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/buffer/buffer.h"
#include "kit/metrics/collectable.h"

namespace kestrel::kestreld {

// `buffer` must live as long as the process (the registry keeps reading it).
void ExposeBufferGauges(buffer::Buffer& buffer, int64_t softLimit);

// The delivery latency histogram, attached to the process-wide registry; the
// dispatcher observes it.
std::shared_ptr<metrics::AtomicHistogram> ExposeDeliveryLatency();

}  // namespace kestrel::kestreld
