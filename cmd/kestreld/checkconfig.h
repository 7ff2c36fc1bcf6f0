// -check-config: checks the loaded configuration and the schema it names
// without opening a listener, the buffer or a Kafka connection, so that a
// service manager (ExecStartPre) or an operator can refuse a broken file
// before a start or a restart.
//
// The findings are those of the section readers start-up runs
// (settings/service.h), then the probes start-up leaves to the file system
// (settings/probe.h): whether the log file, the buffer's directory and the
// failover directory can be used, and whether the schema file reads,
// compiles and has the record key's field. Errors are what start-up would
// stop on, what could never deliver, or a path that cannot be used;
// warnings are values the service accepts but reads differently from what
// was most likely meant, such as `yes` for a boolean or a duration without
// a unit.
#pragma once

#include <string>
#include <vector>

#include "cmd/kestreld/settings/reader.h"
#include "kit/config/settings.h"

namespace kestrel::kestreld {

std::vector<settings::Finding> CheckConfig(const config::Settings& loaded);

// Writes one line per finding to standard error ("error: key: text"), then
// a summary line (standard output when there is no error), and returns the
// exit status: 2 when there is an error, else 0.
int ReportCheck(const std::vector<settings::Finding>& findings, const std::string& path);

}  // namespace kestrel::kestreld
