// Options: what the Kafka producer is made with, and their mapping to
// librdkafka properties. Kept apart from the client so that the mapping can
// be checked without a cluster.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel::kafka {

using Properties = std::vector<std::pair<std::string, std::string>>;

struct Options {
  bool debug = false;                // every delivery is logged
  int16_t acks = -1;                 // -1 (all in-sync replicas), 0 or 1
  std::string compression;           // a name of kCompressionCodecs; any other: none
  int64_t lingerMs = 0;              // the batching wait; 0 or less: none
  std::vector<std::string> brokers;  // at least one, each one address (no comma)
  Properties client;                 // raw librdkafka properties, applied last
  Properties headers;                // name and value of each fixed record header, in order
  // Exactly-once delivery (kafka.delivery exactly_once): the client's
  // transactional.id, empty for none, and the compacted topic of the
  // progress records.
  std::string transactionalId;
  std::string progressTopic;
};

// The compression names, indexed by codec number (the protocol's codec 3
// is LZ4; it has no LZO).
inline constexpr std::string_view kCompressionCodecs[] = {"none", "gzip", "snappy", "lzo"};

// The codec of a name of kCompressionCodecs. Exact and case-sensitive; any
// other name selects 0.
int CompressionCodec(std::string_view configured);

// The librdkafka properties, in the order in which they are to be set;
// `clientId` names this client to the brokers (the local host name).
Properties ClientProperties(const Options& options, std::string_view clientId);

}  // namespace kestrel::kafka
