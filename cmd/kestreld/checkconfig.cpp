// The configuration check behind -check-config: the readers' findings, then
// the probes of the paths they name.
#include "cmd/kestreld/checkconfig.h"

#include <cstdio>

#include "cmd/kestreld/settings/failover.h"
#include "cmd/kestreld/settings/service.h"

namespace kestrel::kestreld {

// Gathers findings in two stages, then turns them into a report and an exit status. The probe is
// given a pointer to the list the readers filled, so both stages share it. ProbeBuffer has to run
// before ProbeKafka because the schema text it returns is what the Kafka probe is given.
// ReportCheck only reads the finished list.
std::vector<settings::Finding> CheckConfig(const config::Settings& loaded) {
  settings::Service s = settings::Read(loaded);
  settings::Probe probe(&s.findings);
  settings::ProbeGeneral(s.general, probe);
  const std::optional<std::string> schemaText = settings::ProbeBuffer(s.buffer, probe);
  settings::ProbeKafka(s.kafka, schemaText, probe);
  settings::ProbeFailover(s.failover, probe);
  // A member of a local is not moved on return by itself, so without std::move the vector would be
  // copied.
  return std::move(s.findings);
}

int ReportCheck(const std::vector<settings::Finding>& findings, const std::string& path) {
  size_t errors = 0;
  size_t warnings = 0;
  std::string lines;
  for (const settings::Finding& f : findings) {
    const bool isError = f.severity == settings::Finding::Severity::kError;
    (isError ? errors : warnings)++;
    lines += isError ? "error: " : "warning: ";
    if (!f.key.empty()) lines += f.key + ": ";
    lines += f.text + "\n";
  }
  std::fputs(lines.c_str(), stderr);
  const std::string summary =
      path + ": " + std::to_string(errors) + " error(s), " + std::to_string(warnings) + " warning(s)\n";
  std::fputs(summary.c_str(), errors > 0 ? stderr : stdout);
  return errors > 0 ? 2 : 0;
}

}  // namespace kestrel::kestreld
