// Batch replay: sends on the lines of a claimed failover file, one batch of
// failover.batch_size lines at a time.
//
// Per batch, the reader (on the caller's thread) reads lines and decodes
// each into an event; failover.concurrency workers take the events through
// a hand-over that holds nothing, encode each as Avro and produce it to
// Kafka, appending it to the local buffer when Kafka refuses it (the
// dispatcher sends it later). Lines that do not decode (or are longer than a
// line may be, or do not encode) are dropped within the tolerance
// (failover.permit_errors, failover.error_threshold) and otherwise set
// aside in the parsing-error file (FailWriter).
//
// A batch either handles every line it read (sent, buffered, dropped within
// the tolerance or set aside) or reports that it could not: an event that
// neither Kafka nor the buffer took, or a parsing-error file that cannot be
// written. Then it stops reading, drops its set-aside lines, and the caller
// keeps the file claimed and does not count the batch as done, so its lines
// are replayed again later: nothing is lost, some may be sent twice.
//
// Threads: the reader's state (line and tolerance counts, the done flag)
// belongs to the reader until every worker has ended; each worker owns its
// event record and its failure count; the parsing-error writer is created
// under a mutex by whichever thread first needs it.
#pragma once

#include <cstdint>
#include <string>

#include "internal/coord/coord.h"
#include "internal/failover/fatal.h"
#include "internal/failover/linereader.h"
#include "internal/avro/converter.h"
#include "internal/queue/queue.h"
#include "internal/producer/producer.h"
#include "internal/event/event.h"
#include "kit/config/settings.h"
#include "kit/logger/logger.h"
#include "kit/result/result.h"

namespace kestrel::failover {

// What the monitor and its batches work with.
struct Env {
  config::Settings settings;
  producer::KafkaProducer& producer;
  queue::Queue& queue;
  const avro::Converter& converter;
  logger::Logger log;  // carries component=failover_monitor
  const coord::OneShot& stop;
  Fatal fatal;
};

struct BatchInput {
  const std::string& claimedPath;
  // The own name (or the path) of the directory that held the file: it
  // names the parsing-error file.
  const std::string& directory;
  LineReader& reader;
  int64_t& fileLineCount;  // lines of the file handled so far; the batch adds its own
  int64_t batchSize;
};

struct BatchOutcome {
  bool full = false;      // ended because it was full: more lines may follow
  int64_t linesRead = 0;
  bool handled = true;    // every line read was handled: the batch may be counted as done
  Error failure;          // the file cannot go on now (read error, or !handled)
};

BatchOutcome ProcessBatch(const Env& env, const BatchInput& in);

enum class Ingest {
  kSent,           // Kafka took it
  kEncodeFailed,   // not encodable: sent nowhere
  kBuffered,       // Kafka refused it; it is in the buffer
  kLost,           // Kafka refused it and so did the buffer
};

struct IngestOutcome {
  Ingest kind = Ingest::kSent;
  Error err;  // set unless kSent
};

// Encodes the event, produces it and, when Kafka refuses it, appends it to
// the buffer. A buffer failure is logged ("can't push data to queue").
IngestOutcome IngestEvent(const event::Event& event, producer::KafkaProducer& producer, queue::Queue& queue,
                          const avro::Converter& converter, const logger::Logger& log, const Fatal& fatal);

}  // namespace kestrel::failover
