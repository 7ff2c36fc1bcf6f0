// What main reads of the settings itself, once, to build and wire the
// components. Each component reads the rest and lists the keys it reads
// beside the code that reads them; -check-config knows the keys from those
// lists and this one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/config/settings.h"

namespace kestrel::kestreld {

// The keys ReadStartSettings reads.
inline constexpr std::string_view kStartSettingKeys[] = {
    "general.bind_address",          "general.bind_port", "buffer.filepath", "buffer.schema_file",
    "buffer.items_soft_limit",       "kafka.driver",      "kafka.topic",
    "buffer.subscriber_concurrency"};

struct StartSettings {
  std::string bindAddress;        // general.bind_address
  std::string bindPort;           // general.bind_port
  std::string bufferPath;         // buffer.filepath
  std::string schemaFile;         // buffer.schema_file
  int64_t itemsSoftLimit = 0;     // buffer.items_soft_limit
  bool mockDriver = false;        // kafka.driver is "mock"
  std::string topic;              // kafka.topic
  int32_t sendsInFlight = 0;      // buffer.subscriber_concurrency
};

StartSettings ReadStartSettings(const config::Settings& settings);

}  // namespace kestrel::kestreld
