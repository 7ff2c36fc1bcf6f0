// Reading the main listener's limits (see http_options.h).
#include "cmd/kestreld/http_options.h"

#include <chrono>
#include <string>
#include <string_view>

namespace kestrel::kestreld {
namespace {

using std::chrono::nanoseconds;

// Reads `key` into *span when present; a number without a unit reads as
// nanoseconds, so the message says how to write one.
Error readSpan(const config::Settings& settings, std::string_view key, nanoseconds* span) {
  if (settings.Get(key).IsNull()) return {};
  const nanoseconds value = settings.GetDuration(key);
  if (value < std::chrono::milliseconds(1)) {
    return Error(std::string(key) + " must be a span of at least 1ms, written with its unit (30s, 2m), not \"" +
                 settings.GetString(key) + "\"");
  }
  *span = value;
  return {};
}

}  // namespace

Result<httpserver::Options> HTTPOptions(const config::Settings& settings) {
  httpserver::Options options;
  if (!settings.Get("general.max_body_bytes").IsNull()) {
    const int64_t bytes = settings.GetInt64("general.max_body_bytes");
    if (bytes < 1) {
      return Error("general.max_body_bytes must be a positive number of bytes, not \"" +
                   settings.GetString("general.max_body_bytes") + "\"");
    }
    options.maxBodyBytes = static_cast<uint64_t>(bytes);
  }
  if (!settings.Get("general.max_connections").IsNull()) {
    const int64_t count = settings.GetInt64("general.max_connections");
    if (count < 1) {
      return Error("general.max_connections must be a positive number of connections, not \"" +
                   settings.GetString("general.max_connections") + "\"");
    }
    options.maxConnections = static_cast<std::size_t>(count);
  }
  if (Error err = readSpan(settings, "general.read_timeout", &options.readTimeout)) return err;
  if (Error err = readSpan(settings, "general.idle_timeout", &options.idleTimeout)) return err;
  if (Error err = readSpan(settings, "general.write_timeout", &options.writeTimeout)) return err;
  return options;
}

Result<nanoseconds> UnreadyGrace(const config::Settings& settings) {
  constexpr std::string_view kKey = "general.unready_grace";
  if (settings.Get(kKey).IsNull()) return nanoseconds(kDefaultUnreadyGrace);
  const nanoseconds value = settings.GetDuration(kKey);
  const std::string text = settings.GetString(kKey);
  // Text that is no span reads as 0: a zero must be written as one ("0s").
  // A number without a unit would read as nanoseconds.
  if (value < nanoseconds(0) || (value > nanoseconds(0) && value < std::chrono::milliseconds(1)) ||
      (value == nanoseconds(0) && text.rfind('0', 0) != 0)) {
    return Error(std::string(kKey) + " must be a span of 0s or more, written with its unit (5s, 0s), not \"" +
                 text + "\"");
  }
  return value;
}

bool DebugRoutes(const config::Settings& settings) {
  return settings.Get("general.debug_routes").IsNull() || settings.GetBool("general.debug_routes");
}

}  // namespace kestrel::kestreld
