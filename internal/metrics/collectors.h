// The built-in collector definitions: the service's vocabulary of metric
// names, the collectors a configuration that lists none gets.
#pragma once

#include <vector>

#include "kit/metrics/metrix.h"

namespace kestrel::metrics {

// In the table's order; those without a namespace of their own take the
// registry's.
std::vector<Metric> GetCollectors();

}  // namespace kestrel::metrics
