// Converter: encodes events as Avro datums for the buffer and Kafka, with
// the schema read at start-up, and keeps three metrics of its own in the
// process-wide registry: avro_converter_avro_encode_requests and
// avro_converter_avro_encode_errors (counters) and
// avro_converter_avro_encode_delay (a summary of seconds, count and sum
// only, kept as a metrics::SumCountSummary attached to the registry). Each
// metric enters the exposition with its first update.
//
// One Converter is shared by every sender: Encode may be called from any
// number of threads at once. Copies share the codec and the metrics.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/avro/codec.h"
#include "internal/event/event.h"
#include "kit/result/result.h"

namespace kestrel::avro {

class Converter {
 public:
  // Compiles the schema text; the error reads "could not create Avro codec:
  // <cause>". Registers the three metrics, sharing them with any Converter
  // made before; a metric of another kind under one of their names is the
  // error too.
  static Result<Converter> New(std::string_view schema);

  // The event as one bare Avro datum. The error reads "could not encode
  // event <event's text form> into Avro: <cause>".
  Result<std::string> Encode(const event::Event& event) const;
  // The same into *datum (replacing what it held; its capacity is kept, so
  // a caller that reuses one string allocates nothing once it has grown).
  Error EncodeTo(const event::Event& event, std::string* datum) const;

  // The compiled schema, for what reads datums back (Codec::Read); it lives
  // as long as this Converter or a copy of it.
  const Codec& CompiledCodec() const { return *codec_; }

 private:
  struct Metrics;

  Converter(std::shared_ptr<const Codec> codec, std::shared_ptr<Metrics> metrics);

  std::shared_ptr<const Codec> codec_;
  std::shared_ptr<Metrics> metrics_;
};

}  // namespace kestrel::avro
