// Options: what the Kafka producer reads from the settings, and their
// mapping to librdkafka properties. Kept apart from the client so that the
// mapping can be checked without a cluster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/config/settings.h"
#include "kit/result/result.h"

namespace kestrel::kafka {

using Properties = std::vector<std::pair<std::string, std::string>>;

struct Options {
  std::string clientId;              // the local host name
  bool debug = false;                // general.log_level is "debug": every delivery is logged
  int16_t acks = -1;                 // kafka.acks: -1 (all in-sync replicas, when absent), 0 or 1
  std::string compression;           // kafka.compression_codec, as configured
  int64_t lingerMs = 0;              // kafka.queue_buffering_max_ms
  std::vector<std::string> brokers;  // kafka.brokers
  Properties client;                 // kafka.client, applied last
  Properties headers;                // kafka.headers: name and value of each fixed record header
};

// The compression names kafka.compression_codec takes, indexed by codec
// number (the protocol's codec 3 is LZ4; it has no LZO).
inline constexpr std::string_view kCompressionCodecs[] = {"none", "gzip", "snappy", "lzo"};

// The codec of a name of kCompressionCodecs. Exact and case-sensitive; any
// other name selects 0.
int CompressionCodec(std::string_view configured);

// The keys ReadOptions reads. (The topic, kafka.topic, is read by the
// service's entry point and handed to Producer::New.)
inline constexpr std::string_view kSettingKeys[] = {
    "kafka.acks",   "kafka.compression_codec", "kafka.queue_buffering_max_ms", "kafka.brokers",
    "kafka.client", "kafka.headers", "general.log_level"};

// Reads the kSettingKeys. `kafka.acks` absent is -1; a value other than
// -1, 0 or 1 is refused (the error begins "kafka.acks"). `kafka.client` must be a map whose members are
// scalars (text, number or bool); each becomes one raw librdkafka property.
// `kafka.headers` must be a map of text values with non-empty names; each
// becomes a header of every record, in the order given.
Result<Options> ReadOptions(const config::Settings& settings, std::string clientId);

// The warning an acks other than -1 earns (at start and from
// -check-config), or nothing. Such a producer is also not idempotent.
std::optional<std::string> AcksWarning(const Options& options);

// The librdkafka properties, in the order in which they are to be set.
// Fails when no broker is listed or an entry is not one address.
Result<Properties> ClientProperties(const Options& options);

}  // namespace kestrel::kafka
