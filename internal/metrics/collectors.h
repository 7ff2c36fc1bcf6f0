// The built-in collector definitions: the service's vocabulary of metric
// names. Installed as the default of `metrics.collectors`.
#pragma once

#include "kit/config/settings.h"

namespace kestrel::metrics {

// A new list of eighteen mappings with "name", "type", "help" and, for the
// fifth to the fifteenth, "namespace" (the others take the registry's).
config::Value GetCollectors();

}  // namespace kestrel::metrics
