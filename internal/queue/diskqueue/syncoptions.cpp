// Reading buffer.sync and buffer.sync_interval.
#include "internal/queue/diskqueue/syncoptions.h"

#include <string>

namespace kestrel::diskqueue {

// Builds the options from defaults, replacing only the keys that are set, and returns at the first
// value it refuses, so a bad policy name hides a bad interval. Names match exactly, case included.
Result<SyncOptions> ReadSyncOptions(const config::Settings& settings) {
  SyncOptions options;
  if (!settings.Get("buffer.sync").IsNull()) {
    const std::string name = settings.GetString("buffer.sync");
    if (name == "none") {
      options.policy = queue::SyncPolicy::kNone;
    } else if (name == "interval") {
      options.policy = queue::SyncPolicy::kInterval;
    } else if (name == "always") {
      options.policy = queue::SyncPolicy::kAlways;
    } else {
      return Error("buffer.sync must be none, interval or always, not \"" + name + "\"");
    }
  }
  // Checked under every policy, so a bad span is refused even with none.
  if (!settings.Get("buffer.sync_interval").IsNull()) {
    options.interval = settings.GetDuration("buffer.sync_interval");
    // This also catches a number without a unit: 1000 comes out below 1ms and is refused.
    if (options.interval < std::chrono::milliseconds(1)) {
      return Error("buffer.sync_interval must be a span of at least 1ms, written with its unit (1s, 200ms), not \"" +
                   settings.GetString("buffer.sync_interval") + "\"");
    }
  }
  return options;
}

}  // namespace kestrel::diskqueue
