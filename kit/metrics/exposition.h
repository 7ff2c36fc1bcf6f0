// The Prometheus text exposition of the process-wide registry, plus the
// standard process metrics (CPU time, memory, descriptors, start time).
#pragma once

#include <string>

namespace kestrel::metrics {

// Families that have no series yet (metrics that are made lazily) are left
// out, so a metric appears only once it has a value.
std::string Expose();

}  // namespace kestrel::metrics
