// Two gauges that let an operator watch the buffer from the metrics
// listener: "circular_buffer_items", the items waiting (the size "/buffer"
// answers, read at every scrape), and "circular_buffer_items_soft_limit",
// the configured buffer.items_soft_limit at which the service stops in
// order. Alerts on a growing or nearly full buffer need both.
#pragma once

#include <cstdint>

#include "internal/queue/queue.h"

namespace kestrel::kestreld {

// `queue` must live as long as the process (the registry keeps reading it).
void ExposeBufferGauges(const queue::Queue& queue, int64_t softLimit);

}  // namespace kestrel::kestreld
