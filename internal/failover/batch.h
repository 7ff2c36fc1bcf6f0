// Batch replay: sends on the lines of a claimed failover file, from where its
// line reader stands to its end, in batches of batchSize lines (ReplayOptions).
//
// One reader (the caller's thread) reads the lines in order and decodes each
// into an event. An event takes one of concurrency (W) send slots,
// is encoded as Avro into the slot's buffer and produced asynchronously; its
// delivery report frees the slot. While all W slots are taken the reader
// waits for one: W bounds the replay's sends in flight, and nothing is read
// ahead of a free slot. An event that Kafka refuses is appended to the local
// buffer (the dispatcher sends it later) and reported as a failure, unless
// the client refuses it for good at once (too large, invalid, against a
// policy): then it is set aside (Env::setAside) and counts as handled, or,
// when the keeper fails, goes to the buffer like the others. The same
// refusal in a broker's report may be the batch's, not the record's: that
// event goes to the buffer too, and the dispatcher sends it alone. Lines
// that do not decode (or are longer than a line may be, or do not encode)
// are dropped within the tolerance (permitErrors,
// errorThreshold) and otherwise set aside in the parsing-error
// file (FailWriter).
//
// Through the buffer (ReplayOptions::throughBuffer, for exactly-once
// delivery) no event goes to Kafka from here: the sender appends each lot
// it is handed to the buffer in one append, as bare datums (the dispatcher
// applies the record's shape when its transactions send them), and an event
// is handled once appended; an append the buffer refuses leaves the batch
// undone. The sink (sink.h) is the one place that tells the two ways apart.
// The caller's record syncs the buffer before it makes the progress durable
// (FileInput::record), so that no recorded line is lost with the buffer.
//
// Batches are the unit of recorded progress, not a barrier: the reader goes
// on with the next batch while the last sends of the one before are in
// flight, so that W sends stay in flight whatever the batch size. A batch is
// settled once the reader is done with it and every send of it has been
// reported (delivered, or in the buffer); its set-aside lines were synced
// when the reader left it. Settled batches are recorded in file order, by a
// recorder thread: "Processed <file> up to line <n>" for each, then the
// caller's durable progress record (FileInput::record), several batches at
// once when they settled together. A stop or a crash therefore loses no
// line; a crash sends again what was sent after the last record (at most
// about a batch and the sends in flight).
//
// Tolerance: unparsable lines are counted per batch (T =
// errorThreshold); failed ingests (Kafka refused the event, or it
// does not encode) are counted per batch too, shared by its slots, and W x T
// of them are tolerated: what W workers of T each tolerated together. (A
// slot is lent to whichever send comes next, so a count per slot would
// depend on which record a send happened to take.) Every failed ingest is
// reported with its event's values, tolerated or not; an event that does not
// encode is set aside beyond the tolerance.
//
// A batch either handles every line it read or reports that it could not:
// an event that neither Kafka nor the buffer took, or a parsing-error file
// that cannot be written. Then the reader stops, neither that batch nor any
// after it is recorded, their set-aside lines are cut from the file again,
// and the caller keeps the file claimed: their lines are replayed later,
// from the last record on. Nothing is lost; some lines may be sent twice.
//
// Threads: the reader; a sender, which hands what the reader gathered to the
// producer in batches, so that the reader decodes and encodes the next
// lines meanwhile; the recorder (sender and recorder one each per file, for
// the replay's life); and the producer's delivery thread, which runs the
// reports. A slot costs a reusable record (the line and its Avro bytes), no
// thread: W = 10,000 costs the threads W = 1 does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/avro/converter.h"
#include "internal/buffer/buffer.h"
#include "internal/coord/coord.h"
#include "internal/failover/fatal.h"
#include "internal/failover/linereader.h"
#include "internal/producer/producer.h"
#include "internal/producer/setaside.h"
#include "internal/record/shape.h"
#include "kit/logger/logger.h"
#include "kit/result/result.h"

namespace kestrel::failover {

// How a file is replayed.
struct ReplayOptions {
  int64_t batchSize = 1;       // lines per batch, at least 1
  int32_t concurrency = 1;     // sends in flight, at least 1
  bool permitErrors = false;   // unparsable lines within the tolerance are dropped, not set aside
  int64_t errorThreshold = 0;  // the tolerance: how many such lines a batch may drop
  bool debug = false;          // every replayed event is logged
  // Every event goes to the buffer, none to Kafka directly (exactly-once
  // delivery: the dispatcher's transactions carry it).
  bool throughBuffer = false;
};

// What the monitor and its batches work with.
struct Env {
  std::string directory;  // the failover directory: the walk's root, and the parsing-error folder's parent
  ReplayOptions replay;
  producer::KafkaProducer& producer;
  buffer::Buffer& buffer;
  const avro::Converter& converter;
  logger::Logger log;  // carries component=failover_monitor
  const coord::OneShot& stop;
  Fatal fatal;
  record::Shape shape = {};  // the value's framing and the record key, applied at send time
  // Where an event Kafka refuses for good goes (null: to the buffer, as any
  // refused event); shared with the dispatcher.
  producer::SetAside* setAside = nullptr;
};

struct FileInput {
  const std::string& claimedPath;
  // The own name (or the path) of the directory that held the file: it
  // names the parsing-error file.
  const std::string& directory;
  LineReader& reader;
  int64_t& fileLineCount;  // lines of the file handled so far; each recorded batch adds its own
  // Makes the file's progress durable once a batch (or several) settled:
  // called in file order, on the recorder thread, with fileLineCount after
  // them, after Buffer::Sync (the events of the batches that went to the
  // buffer are durable first). An error ends the replay (nothing later is
  // recorded).
  std::function<Error(int64_t lines)> record;
};

// Replays the file to its end, to a stop (the reader leaves the line it
// read unhandled; what was handed over is sent and recorded) or to a
// failure, which is returned: a line that could not be handled, a read
// error or a record that could not be made. Returns once every send has been
// reported and every settled batch recorded.
Error ReplayBatches(const Env& env, const ReplayOptions& options, const FileInput& in);

}  // namespace kestrel::failover
