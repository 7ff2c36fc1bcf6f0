// The process-wide metrics registry.
#include <memory>

#include <prometheus/registry.h>

#include "kit/metrics/metrix.h"

namespace kestrel::metrics {

std::shared_ptr<prometheus::Registry> DefaultRegistry() {
  static const auto registry = std::make_shared<prometheus::Registry>();
  return registry;
}

}  // namespace kestrel::metrics
