// The whole configuration: the file loaded with the readers' defaults, and
// every section read into the options of the components it feeds.
#pragma once

#include <string>
#include <vector>

#include "cmd/kestreld/settings/buffer.h"
#include "cmd/kestreld/settings/general.h"
#include "cmd/kestreld/settings/kafka.h"
#include "cmd/kestreld/settings/reader.h"
#include "internal/failover/tasks.h"
#include "kit/metrics/metrix.h"
#include "kit/result/result.h"

namespace kestrel::kestreld::settings {

struct Service {
  General general;
  Buffer buffer;
  Kafka kafka;
  failover::Options failover;
  metrics::Options metrics;
  // The keys no reader knows (warnings), then what the readers found,
  // section by section, then the sections that are no mapping (errors:
  // their keys all read as unset).
  std::vector<Finding> findings;
};

// The file at `path` with the readers' defaults installed; when it cannot
// be read, `fallback` (one line on standard error says so).
Result<config::Settings> Load(const std::string& path, const std::string& fallback);

Service Read(const config::Settings& settings);

// The first finding start-up stops on, or nullptr.
const Finding* FirstStop(const std::vector<Finding>& findings);

}  // namespace kestrel::kestreld::settings
