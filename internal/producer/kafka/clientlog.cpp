// librdkafka's log lines into the service's log (see clientlog.h).
#include "internal/producer/kafka/clientlog.h"

#include <unistd.h>

#include <string>

#include "kit/sys/fd.h"

namespace kestrel::kafka {

// Passes librdkafka's log lines to the service's logger, or to standard error when there is none.
// Write maps the level, drops what the logger would filter, and redacts the text before either
// output.
ClientLog::ClientLog(std::optional<logger::Logger> log, Redactor redact)
    : log_(log ? std::optional<logger::Logger>(log->With({"system", "librdkafka"})) : std::nullopt),
      redact_(std::move(redact)) {}

void ClientLog::Write(int level, std::string_view facility, std::string_view text) const {
  // Lower numbers are more severe, as in syslog: 3 and below become errors, 4 a warning, 5 and 6
  // info, and anything higher debug.
  const logger::Level as = level <= 3   ? logger::Level::kError
                           : level == 4 ? logger::Level::kWarn
                           : level <= 6 ? logger::Level::kInfo
                                        : logger::Level::kDebug;
  if (log_ && !log_->Enabled(as)) return;  // filtered before any work
  const std::string line = redact_(text);
  // Without a logger no level is filtered, so debug lines are written too.
  if (!log_) {
    const std::string plain = "librdkafka: " + std::to_string(level) + "|" + std::string(facility) + "| " + line + "\n";
    (void)sys::WriteAll(STDERR_FILENO, plain);  // standard error gone: nowhere left to say so
    return;
  }
  const logger::KeyValues kv = {"facility", facility, "msg", line};
  switch (as) {
    case logger::Level::kError: (void)log_->LogError(kv); break;
    case logger::Level::kWarn: (void)log_->LogWarn(kv); break;
    case logger::Level::kInfo: (void)log_->LogInfo(kv); break;
    case logger::Level::kDebug: (void)log_->LogDebug(kv); break;
  }
}

}  // namespace kestrel::kafka
