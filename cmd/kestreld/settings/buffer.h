// The buffer section: where the buffer lives, the schema of its datums, how
// many of its items are sent at once and how its appends are made durable.
//
//   buffer.filepath                the buffer's directory (made if missing)
//   buffer.schema_file             the Avro schema every event is encoded with
//   buffer.subscriber_concurrency  the Kafka sends in flight at once, at least 1
//   buffer.items_soft_limit        the size over the start size at which the
//                                  service stops in order; 0 or less: the
//                                  watchdog's margin alone
//   buffer.sync                    none (the default), interval or always
//   buffer.sync_interval           the flush period of interval, and the period
//                                  at which always stores the front (1s)
//
// A sync value that is given must be usable (one of the three names; a span
// of at least a millisecond, written with its unit), else start-up stops.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cmd/kestreld/settings/probe.h"
#include "cmd/kestreld/settings/reader.h"
#include "internal/buffer/pagebuffer/syncoptions.h"

namespace kestrel::kestreld::settings {

struct Buffer {
  std::string path;
  std::string schemaFile;
  int32_t sendsInFlight = 0;
  int64_t itemsSoftLimit = 0;
  pagebuffer::SyncOptions sync;
};

Buffer ReadBuffer(Reader& r);

// -check-config's probes of the buffer's directory and the schema file;
// the schema's text once it reads and compiles.
std::optional<std::string> ProbeBuffer(const Buffer& buffer, Probe& p);

}  // namespace kestrel::kestreld::settings
