// Progress records: the compacted topic that says, per transactional id and
// buffer, up to which buffer index a committed transaction carried the
// buffer's items (producer::Progress); its record's text, the topic's
// creation and the read of the last committed record.
//
// A record's key is `<transactional id>/<buffer identity>` and its value the
// JSON text {"transactional_id":"...","buffer":"<identity>","next":<index>}.
// Keyed by both, so that a second instance with the same transactional id
// (and another buffer) never overwrites the first one's progress, and the
// topic's compaction keeps one record per key.
#pragma once

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/producer/kafka/clientlog.h"
#include "internal/producer/kafka/options.h"
#include "internal/producer/transactional.h"
#include "kit/result/result.h"

namespace kestrel::kafka {

std::string ProgressKey(std::string_view transactionalId, std::string_view bufferIdentity);
std::string ProgressValue(std::string_view transactionalId, const producer::Progress& progress);
// The progress of a record's value; an error says what is wrong with it
// (the caller names the topic and offset). A value of another id or buffer
// than the key's is as wrong as one that does not parse.
Result<producer::Progress> ParseProgress(std::string_view transactionalId, std::string_view bufferIdentity,
                                         std::string_view value);

// Creates the progress topic unless the cluster has it: compacted, one
// partition, replicated min(3, brokers) times with min.insync.replicas
// min(2, replicas), segments of 10 minutes so that compaction keeps it
// small. A topic that exists is used as it is. Through the producer's own
// client `rk` (the Admin API), within `timeout`.
Error EnsureProgressTopic(rd_kafka_t* rk, const std::string& topic, std::chrono::milliseconds timeout);

// The properties of the progress topic's reader made from the producer's
// (ClientProperties): every one a consumer knows too (the bootstrap, the
// client id, security), producer-only ones dropped, by librdkafka's own
// table of its properties; then read_committed and partition EOFs, no
// offsets committed.
Properties ReaderProperties(const Properties& producerProperties);

// The last record with `key` in `topic`, as a read_committed consumer sees
// it.
struct ProgressRecord {
  std::string value;
  int32_t partition = 0;
  int64_t offset = 0;
};

// Reads every partition of `topic` from the beginning up to the high
// watermark it had when the read began, keeping the last record with `key`;
// nullopt when there is none. A read_committed consumer's end of a
// partition (its EOF) is the last stable offset: below the first record of a
// transaction still open, and below a committed transaction's records until
// its markers are written (after the commit returned). So the read waits
// for every transaction open there to end, and sees every commit that
// returned before it began. An error when `timeout` passes first. The reader's client logs to
// `log` (none: standard error).
Result<std::optional<ProgressRecord>> ReadLastRecord(const Properties& readerProperties, const std::string& topic,
                                                     std::string_view key, std::chrono::milliseconds timeout,
                                                     const ClientLog* log);

}  // namespace kestrel::kafka
