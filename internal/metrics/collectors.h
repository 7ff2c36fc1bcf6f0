// The built-in collector definitions: the service's vocabulary of metric
// names. Installed as the default of `metrics.collectors`.
#pragma once

#include "kit/config/settings.h"

namespace kestrel::metrics {

// A new list of fifteen mappings with "name", "type", "help" and, for all but
// the first four, "namespace".
config::Value GetCollectors();

}  // namespace kestrel::metrics
