// The buffer's sync policy as the configuration gives it, read once at
// start-up (and by -check-config, the same way):
//
//   buffer.sync            none (the default), interval or always
//   buffer.sync_interval   the flush period of interval, and the period at
//                          which always stores the front (1s)
//
// A value that is given must be usable (one of the three names; a span of
// at least a millisecond, written with its unit), else start-up stops.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/queue/queue.h"
#include "kit/config/settings.h"
#include "kit/result/result.h"

namespace kestrel::diskqueue {

inline constexpr std::string_view kSettingKeys[] = {"buffer.sync", "buffer.sync_interval"};

struct SyncOptions {
  queue::SyncPolicy policy = queue::SyncPolicy::kNone;
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
};

// The error names the key and its value.
Result<SyncOptions> ReadSyncOptions(const config::Settings& settings);

}  // namespace kestrel::diskqueue
