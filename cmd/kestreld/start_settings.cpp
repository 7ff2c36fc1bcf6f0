// What main reads of the settings itself.
#include "cmd/kestreld/start_settings.h"

namespace kestrel::kestreld {

// Copies the start-up settings into a plain struct through typed getters, without checking them. A
// key added here must also go into kStartSettingKeys; mockDriver is true only when the driver text
// equals "mock".
StartSettings ReadStartSettings(const config::Settings& settings) {
  StartSettings s;
  s.bindAddress = settings.GetString("general.bind_address");
  s.bindPort = settings.GetString("general.bind_port");
  s.bufferPath = settings.GetString("buffer.filepath");
  s.schemaFile = settings.GetString("buffer.schema_file");
  s.itemsSoftLimit = settings.GetInt64("buffer.items_soft_limit");
  s.mockDriver = settings.GetString("kafka.driver") == "mock";
  s.topic = settings.GetString("kafka.topic");
  s.sendsInFlight = settings.GetInt32("buffer.subscriber_concurrency");
  return s;
}

}  // namespace kestrel::kestreld
