// What the listeners allow their clients, read from the general section of
// the configuration once, at start-up.
//
//   general.max_body_bytes   bodies larger than this get 413 (8388608)
//   general.read_timeout     time to send a whole request (30s)
//   general.idle_timeout     a kept-alive connection's wait for its next request (75s)
//   general.write_timeout    time for the client to take an answer (30s)
//   general.max_connections  connections the main listener keeps open (10000);
//                            well below the unit's LimitNOFILE (65536), which
//                            also covers Kafka, the buffer and the metrics
//   general.debug_routes     whether both listeners serve /debug/pprof/ (true)
//   general.unready_grace    at an orderly stop, how long "/ready" answers 503
//                            before the main listener closes (5s; 0s: none)
//
// An absent key takes the default above; a value that is given must be
// usable (a positive size or count; a span of at least a millisecond), else
// start-up stops, as an unusable limit would refuse every request or none.
#pragma once

#include <chrono>
#include <string_view>

#include "kit/config/settings.h"
#include "kit/httpserver/server.h"
#include "kit/result/result.h"

namespace kestrel::kestreld {

// The keys HTTPOptions and DebugRoutes read.
inline constexpr std::string_view kHTTPSettingKeys[] = {
    "general.max_body_bytes", "general.read_timeout",    "general.idle_timeout",
    "general.write_timeout",  "general.max_connections", "general.debug_routes", "general.unready_grace"};

// The main listener's options, without an error log; the error names the
// key and its value.
Result<httpserver::Options> HTTPOptions(const config::Settings& settings);

// general.debug_routes: true when absent; a value that is not a boolean
// reads as the configuration reads booleans (`yes` is false).
bool DebugRoutes(const config::Settings& settings);

inline constexpr std::chrono::seconds kDefaultUnreadyGrace{5};

// general.unready_grace: kDefaultUnreadyGrace when absent; a value that is
// given must be a span of 0 or more with its unit.
Result<std::chrono::nanoseconds> UnreadyGrace(const config::Settings& settings);

}  // namespace kestrel::kestreld
