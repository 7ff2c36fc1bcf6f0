// The metrics section: the exposition listener and the collectors.
//
//   metrics.host        the exposition listener's host
//   metrics.port        and port ("" : one the system chooses)
//   metrics.namespace   the names' prefix (micro_service)
//   metrics.collectors  a list of definitions {name, type, help, namespace,
//                       labels}; absent: the built-in table
//                       (internal/metrics/collectors.h). An entry of another
//                       type than counter, gauge or summary is skipped.
//
// Also here, as it weighs both listeners: general.debug_routes on a listener
// that binds beyond loopback is warned of.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cmd/kestreld/settings/general.h"
#include "cmd/kestreld/settings/reader.h"
#include "kit/metrics/metrix.h"

namespace kestrel::kestreld::settings {

// The defaults the loaded file is read with (see service.h).
std::vector<std::pair<std::string, config::Value>> MetricsDefaults();

metrics::Options ReadMetrics(Reader& r, const General& general);

}  // namespace kestrel::kestreld::settings
