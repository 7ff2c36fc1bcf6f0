// The kafka section: where events go and what a record is made of.
//
//   kafka.driver                  mock: events are taken from the buffer and
//                                 sent nowhere; anything else: Kafka
//   kafka.topic                   the topic every event is sent to
//   kafka.brokers                 the bootstrap brokers, one address each
//   kafka.acks                    -1 or all (the default), 1 or 0; other values
//                                 are refused rather than read as 0
//   kafka.compression_codec       none, gzip, snappy or lzo; anything else: none
//   kafka.queue_buffering_max_ms  the batching wait (0: none)
//   kafka.client                  a map of raw librdkafka properties (scalars),
//                                 set last, so they win
//   kafka.headers                 a map of text values: fixed headers of every
//                                 record, in the order given
//   kafka.value_format            avro (the bare datum, the default) or registry
//                                 (framed for schema-registry consumers)
//   kafka.schema_id               the schema's registry id, 0 to 2^31-1, under
//                                 registry
//   kafka.key_field               the field of the schema's record whose value
//                                 is the record key; absent: no key
//   kafka.delivery                at_least_once (the default) or exactly_once
//                                 (for read_committed consumers: the buffer
//                                 is drained in transactions, the failover
//                                 replay goes through the buffer, and
//                                 kafka.acks must be all)
//   kafka.transactional_id        the client's transactional.id, one per
//                                 instance and buffer; required under
//                                 exactly_once
//   kafka.progress_topic          the compacted topic of the progress records,
//                                 a topic name other than kafka.topic (default
//                                 kestreld-progress)
//   kafka.transaction_interval    a span of at least 1ms (default 100ms): a
//                                 transaction commits this long after it began
//   kafka.transaction_max_records at least 1 (default 200000): or sooner, once
//                                 it holds this many records
//
// Under the mock driver only the record's shape and the delivery (the
// value, the transaction's interval and records) are read with their rules
// (the others are read, so that they count as known keys, and not judged);
// the mock takes transactions as it takes records. The exactly-once keys are
// warned of when set under at_least_once, where nothing reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/kestreld/settings/probe.h"
#include "cmd/kestreld/settings/reader.h"
#include "internal/dispatcher/transactor.h"
#include "internal/producer/kafka/options.h"
#include "internal/record/shape.h"
#include "kit/result/result.h"

namespace kestrel::kestreld::settings {

// kafka.delivery.
enum class Delivery { kAtLeastOnce, kExactlyOnce };

struct Kafka {
  bool mockDriver = false;
  Delivery delivery = Delivery::kAtLeastOnce;
  // Under exactly_once; the defaults otherwise. So are
  // producer.transactionalId and producer.progressTopic (empty otherwise).
  dispatcher::TransactorOptions transactions;
  std::string topic;
  kafka::Options producer;
  record::ShapeOptions shape;
  // Said at start, as a warning record, under an acks that may lose
  // acknowledged events.
  std::optional<std::string> acksWarning;
};

// `debug`: every delivery is logged (the log level is debug).
Kafka ReadKafka(Reader& r, bool debug);

// The record's shape against the schema text: the key field's error names
// the key ("kafka.key_field: ...").
Result<record::Shape> MakeShape(const record::ShapeOptions& options, std::string_view schemaText);

// -check-config's probe of the record's shape against the schema's text
// (when it read).
void ProbeKafka(const Kafka& kafka, const std::optional<std::string>& schemaText, Probe& p);

}  // namespace kestrel::kestreld::settings
