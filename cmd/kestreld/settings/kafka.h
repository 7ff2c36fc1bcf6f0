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
//
// Under the mock driver only the record's shape is read with its rules (the
// others are read, so that they count as known keys, and not judged).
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
  dispatcher::TransactorOptions transactions;  // read under exactly_once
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
