// The general section: the main listener, the log, the push handlers.
//
//   general.bind_address      the main listener's host (localhost)
//   general.bind_port         and port (5566)
//   general.log_target        file, or the log goes to standard output
//   general.log_file          the log file under log_target file
//   general.log_level         error, warning, info (the default) or debug;
//                             compared exactly, anything else acts as info
//   general.event_age_warning an older event is logged as a warning (10h)
//   general.max_batch_events  most events of one /push/batch (10000)
//   general.max_body_bytes    bodies larger than this get 413 (8388608)
//   general.read_timeout      time to send a whole request (30s)
//   general.idle_timeout      a kept-alive connection's wait for its next request (75s)
//   general.write_timeout     time for the client to take an answer (30s)
//   general.max_connections   connections the main listener keeps open (10000);
//                             well below the unit's LimitNOFILE (65536), which
//                             also covers Kafka, the buffer and the metrics
//   general.io_threads        the main listener's event loops (the CPUs the
//                             process may use: its affinity mask, lowered to
//                             its cgroup's CPU quota); as many as the mask's
//                             CPUs, each loop keeps one of them
//   general.debug_routes      whether both listeners serve /debug/pprof/ (true;
//                             a value that is no boolean reads as the
//                             configuration reads booleans: `yes` is false)
//   general.unready_grace     at an orderly stop, how long "/ready" answers 503
//                             before the main listener closes (5s; 0s: none)
//
// A limit that is given must be usable (a positive size or count; a span of
// at least a millisecond, with its unit), else start-up stops, as an
// unusable limit would refuse every request or none.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cmd/kestreld/settings/probe.h"
#include "cmd/kestreld/settings/reader.h"
#include "internal/service/service.h"
#include "kit/httpserver/server.h"
#include "kit/logger/logger.h"

namespace kestrel::kestreld::settings {

inline constexpr std::chrono::seconds kDefaultUnreadyGrace{5};

struct General {
  std::string bindAddress;
  std::string bindPort;
  logger::Options log;
  httpserver::Options http;  // the main listener's, without an error log
  service::PushSettings push;
  bool debugRoutes = true;
  std::chrono::nanoseconds unreadyGrace = kDefaultUnreadyGrace;
};

// The defaults the loaded file is read with (see service.h).
std::vector<std::pair<std::string, config::Value>> GeneralDefaults();

General ReadGeneral(Reader& r);

// -check-config's probe of the log file.
void ProbeGeneral(const General& general, Probe& p);

}  // namespace kestrel::kestreld::settings
