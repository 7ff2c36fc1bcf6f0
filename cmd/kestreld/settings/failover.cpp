// Reading the failover section (see failover.h).
#include "cmd/kestreld/settings/failover.h"

#include <algorithm>
#include <limits>

namespace kestrel::kestreld::settings {

failover::Options ReadFailover(Reader& r, int64_t itemsSoftLimit, bool debug) {
  failover::Options o;
  o.itemsSoftLimit = itemsSoftLimit;
  o.directory = r.String("failover.directory");
  o.replay.batchSize = r.Count("failover.batch_size", 1, ": lines per replay batch");
  o.replay.concurrency = static_cast<int32_t>(std::clamp<int64_t>(
      r.Count("failover.concurrency", 1, ": the replay's sends in flight"), 1, std::numeric_limits<int32_t>::max()));
  const config::Value permit = r.Get("failover.permit_errors");
  o.replay.permitErrors = r.Bool("failover.permit_errors");
  o.replay.errorThreshold = r.Int("failover.error_threshold");
  o.replay.debug = debug;
  if (o.directory.empty()) {
    // Nothing is replayed, so how it would be does not matter.
    r.Warn("failover.directory", "is not set: no failover file is ever replayed");
    return o;
  }
  // The directory itself is the check's to probe (ProbeFailover).
  if (!permit.IsNull() && permit.kind() != config::Value::Kind::kBool) {
    r.Warn("failover.permit_errors",
           std::string("is not true or false; it reads as ") + (o.replay.permitErrors ? "true" : "false"));
  }
  if (std::optional<int64_t> t = r.Integer("failover.error_threshold"); t && *t < 0) {
    // The replay would read it as 0.
    r.Refuse("failover.error_threshold", "must not be negative",
             "failover.error_threshold must be 0 or more, got " + std::to_string(*t));
  }
  return o;
}

void ProbeFailover(const failover::Options& options, Probe& p) {
  if (!options.directory.empty()) p.Directory("failover.directory", options.directory, false, false);
}

}  // namespace kestrel::kestreld::settings
