// Loading the file and running every section reader (see service.h).
#include "cmd/kestreld/settings/service.h"

#include "cmd/kestreld/settings/failover.h"
#include "cmd/kestreld/settings/metrics.h"

namespace kestrel::kestreld::settings {
namespace {

// Keys outside what the readers read are reported as unknown (most often a
// misspelt key whose default then applies without a word). A section that
// is no mapping is refused: its keys, defaults too, would all read as
// unset. That refusal goes to `shapes`, which follow what the readers
// refuse, so that start-up stops first on what it always stopped on.
void unknownKeys(const config::Settings& settings, const Reader& r, std::vector<Finding>* out,
                 std::vector<Finding>* shapes) {
  for (const auto& [section, keys] : r.KeysRead()) {
    const config::Value v = settings.Get(section);
    if (v.IsNull()) continue;
    if (v.kind() != config::Value::Kind::kMap) {
      shapes->push_back({Finding::Severity::kError, section, "must be a mapping of keys; its keys all read as unset",
                         section + " must be a mapping of keys, got " + KindName(v)});
      continue;
    }
    for (const auto& [name, value] : v.Members()) {
      if (keys.count(name) == 0) {
        out->push_back(
            {Finding::Severity::kWarning, section + "." + name, "is not a key the service reads (misspelt?)", ""});
      }
    }
  }
}

}  // namespace

Result<config::Settings> Load(const std::string& path, const std::string& fallback) {
  config::Settings s = config::Settings::Default();
  for (const auto& defaults : {GeneralDefaults(), MetricsDefaults()}) {
    for (const auto& [key, value] : defaults) s.defaultValues->insert_or_assign(key, value);
  }
  s.primaryPath = path;
  s.defaultPath = fallback;
  if (Error err = s.Load()) return err;
  return s;
}

Service Read(const config::Settings& settings) {
  Reader r(settings);
  Service s;
  // In the order in which start-up made the components these sections feed,
  // so that the first refusal is the one it always met first.
  s.general = ReadGeneral(r);
  const bool debug = s.general.log.maxLevel == logger::Level::kDebug;
  s.metrics = ReadMetrics(r, s.general);
  s.buffer = ReadBuffer(r);
  s.kafka = ReadKafka(r, debug);
  s.failover = ReadFailover(r, s.buffer.itemsSoftLimit, debug);
  // Under exactly_once only the buffer's transactions reach Kafka: a direct
  // send of the replay would be outside them.
  s.failover.replay.throughBuffer = s.kafka.delivery == Delivery::kExactlyOnce;
  std::vector<Finding> shapes;
  unknownKeys(settings, r, &s.findings, &shapes);
  for (Finding& f : r.TakeFindings()) s.findings.push_back(std::move(f));
  for (Finding& f : shapes) s.findings.push_back(std::move(f));
  return s;
}

const Finding* FirstStop(const std::vector<Finding>& findings) {
  for (const Finding& f : findings) {
    if (f.StopsStart()) return &f;
  }
  return nullptr;
}

}  // namespace kestrel::kestreld::settings
