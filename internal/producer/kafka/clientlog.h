// ClientLog: librdkafka's own log lines (broker connections, protocol
// errors, and with the `debug` client property its debug output, the client
// configuration among it), routed into the service's log instead of
// librdkafka's default printer on standard error, with every secret of the
// raw client properties redacted.
//
// Levels: syslog 0-3 are written as error, 4 as warn, 5-6 as info, 7 as
// debug, so the service's log level filters them like its own records.
// A record carries system=librdkafka and the line's facility (FAIL, CONF,
// ...). Without a logger (tests, tools) the redacted line goes to standard
// error. A line that cannot be written is dropped: it is called on
// librdkafka's threads, which must not stop the process.
#pragma once

#include <optional>
#include <string_view>

#include "internal/producer/kafka/secrets.h"
#include "kit/logger/logger.h"

namespace kestrel::kafka {

class ClientLog {
 public:
  ClientLog(std::optional<logger::Logger> log, Redactor redact);

  // Writes one of librdkafka's lines. Safe from any thread.
  void Write(int level, std::string_view facility, std::string_view text) const;

 private:
  std::optional<logger::Logger> log_;
  Redactor redact_;
};

}  // namespace kestrel::kafka
