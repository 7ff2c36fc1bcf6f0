// Owning handles for librdkafka objects and the creation of a producer
// client whose cluster answered a metadata request.
#pragma once

#include <librdkafka/rdkafka.h>

#include <memory>

#include "internal/producer/kafka/options.h"
#include "kit/result/result.h"

namespace kestrel::kafka {

struct KafkaDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
struct ConfDeleter {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
struct MetadataDeleter {
  void operator()(const rd_kafka_metadata_t* m) const { rd_kafka_metadata_destroy(m); }
};

struct TopicDeleter {
  void operator()(rd_kafka_topic_t* t) const { rd_kafka_topic_destroy(t); }
};

struct HeadersDeleter {
  void operator()(rd_kafka_headers_t* h) const { rd_kafka_headers_destroy(h); }
};

using HeadersHandle = std::unique_ptr<rd_kafka_headers_t, HeadersDeleter>;
using KafkaHandle = std::unique_ptr<rd_kafka_t, KafkaDeleter>;
// Must go before the KafkaHandle it was made from.
using TopicHandle = std::unique_ptr<rd_kafka_topic_t, TopicDeleter>;
using ConfHandle = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;
using MetadataHandle = std::unique_ptr<const rd_kafka_metadata_t, MetadataDeleter>;

// A configuration with every property set in order; the first refused
// property fails the whole (librdkafka's message names it).
Result<ConfHandle> BuildConf(const Properties& props);

// Creates the producer from `conf` (taken over in every case) and reads the
// full cluster metadata, waiting at most socket.timeout.ms (librdkafka's
// timeout of one network request; its metadata.request.timeout.ms is no
// longer used and only draws a warning). The
// returned error is librdkafka's, unwrapped.
Result<KafkaHandle> Connect(ConfHandle conf);

}  // namespace kestrel::kafka
