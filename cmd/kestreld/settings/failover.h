// The failover section: the replay of the files an upstream service leaves
// in the failover directory.
//
//   failover.directory        the tree the monitor walks ("" : no replay)
//   failover.batch_size       lines per replay batch, at least 1
//   failover.concurrency      the replay's sends in flight, at least 1
//   failover.permit_errors    unparsable lines within the tolerance are
//                             dropped rather than set aside
//   failover.error_threshold  the tolerance per batch (0 or more)
//
// The two counts are refused below 1 whether or not a directory is set, by
// start-up and the check alike.
#pragma once

#include <cstdint>

#include "cmd/kestreld/settings/probe.h"
#include "cmd/kestreld/settings/reader.h"
#include "internal/failover/tasks.h"

namespace kestrel::kestreld::settings {

// `itemsSoftLimit` is the buffer's (buffer.h), which the size watchdog
// beside the monitor applies; `debug`: every replayed event is logged.
failover::Options ReadFailover(Reader& r, int64_t itemsSoftLimit, bool debug);

// -check-config's probe of the failover directory, when one is set.
void ProbeFailover(const failover::Options& options, Probe& p);

}  // namespace kestrel::kestreld::settings
