// -check-config: checks the loaded configuration and the schema it names
// without opening a listener, the buffer or a Kafka connection, so that a
// service manager (ExecStartPre) or an operator can refuse a broken file
// before a start or a restart.
//
// Findings are errors (the service would stop at start-up, could never
// deliver, or could not use a directory) or warnings (a value the service
// accepts but reads differently from what was most likely meant, such as
// `yes` for a boolean or a duration without a unit). Directory checks use
// access(2), so they answer for the user and the mount namespace the check
// runs in: under the unit's ExecStartPre, the service's own.
#pragma once

#include <string>
#include <vector>

#include "kit/config/settings.h"

namespace kestrel::kestreld {

struct Finding {
  enum class Severity { kError, kWarning };
  Severity severity;
  std::string key;   // the configuration key, or "" for the file as a whole
  std::string text;  // what is wrong; never a value of kafka.client
};

std::vector<Finding> CheckConfig(const config::Settings& settings);

// Writes one line per finding to standard error ("error: key: text"), then
// a summary line (standard output when there is no error), and returns the
// exit status: 2 when there is an error, else 0.
int ReportCheck(const std::vector<Finding>& findings, const std::string& path);

}  // namespace kestrel::kestreld
