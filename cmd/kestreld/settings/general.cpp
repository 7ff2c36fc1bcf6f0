// Reading the general section (see general.h).
#include "cmd/kestreld/settings/general.h"

#include <string_view>
#include <utility>
#include <vector>

#include "kit/sys/cpus.h"

namespace kestrel::kestreld::settings {
namespace {

using std::chrono::nanoseconds;

logger::Options log(Reader& r) {
  logger::Options o;
  const std::string level = r.String("general.log_level");
  if (level == "error") {
    o.maxLevel = logger::Level::kError;
  } else if (level == "warning") {
    o.maxLevel = logger::Level::kWarn;
  } else if (level == "debug") {
    o.maxLevel = logger::Level::kDebug;
  } else if (r.Present("general.log_level") && level != "info") {
    r.Warn("general.log_level", "\"" + level + "\" is not error, warning, info or debug: it acts as info");
  }
  const std::string target = r.String("general.log_target");
  o.toFile = target == "file";
  // The file itself is the check's to probe (ProbeGeneral).
  o.file = r.String("general.log_file");
  if (!o.toFile && !target.empty() && target != "stdout" && target != "rsyslog") {
    r.Warn("general.log_target", "\"" + target + "\" is not file, stdout or rsyslog: the log goes to standard output");
  }
  return o;
}

// A positive count, when given; the error names the key and its value. Once
// one limit of a group is refused (*ok false), the group's later ones are
// still read but not reported.
template <typename T>
void positive(Reader& r, std::string_view key, std::string_view unit, T* out, bool* ok) {
  if (!r.Present(key)) return;
  const int64_t n = r.Int(key);
  if (n < 1) {
    const std::string text =
        std::string(key) + " must be a positive number of " + std::string(unit) + ", not \"" + r.String(key) + "\"";
    if (*ok) r.Refuse("general", text, text);
    *ok = false;
    return;
  }
  *out = static_cast<T>(n);
}

// A span of at least 1ms, when given; a number without a unit reads as
// nanoseconds, so the message says how to write one.
void span(Reader& r, std::string_view key, nanoseconds* out, bool* ok) {
  if (!r.Present(key)) return;
  const nanoseconds value = r.Duration(key);
  if (value < std::chrono::milliseconds(1)) {
    const std::string text = std::string(key) +
                             " must be a span of at least 1ms, written with its unit (30s, 2m), not \"" +
                             r.String(key) + "\"";
    if (*ok) r.Refuse("general", text, text);
    *ok = false;
    return;
  }
  *out = value;
}

nanoseconds unreadyGrace(Reader& r) {
  constexpr std::string_view kKey = "general.unready_grace";
  if (!r.Present(kKey)) return kDefaultUnreadyGrace;
  const nanoseconds value = r.Duration(kKey);
  const std::string text = r.String(kKey);
  // Text that is no span reads as 0: a zero must be written as one ("0s").
  // A number without a unit would read as nanoseconds.
  if (value < nanoseconds(0) || (value > nanoseconds(0) && value < std::chrono::milliseconds(1)) ||
      (value == nanoseconds(0) && text.rfind('0', 0) != 0)) {
    const std::string error =
        std::string(kKey) + " must be a span of 0s or more, written with its unit (5s, 0s), not \"" + text + "\"";
    r.Refuse("general", error, error);
    return kDefaultUnreadyGrace;
  }
  return value;
}

nanoseconds eventAge(Reader& r) {
  constexpr std::string_view kKey = "general.event_age_warning";
  const config::Value age = r.Get(kKey);
  const nanoseconds value = r.Duration(kKey);
  if (age.kind() == config::Value::Kind::kInt || age.kind() == config::Value::Kind::kFloat) {
    r.Warn(std::string(kKey), "a number without a unit is read as nanoseconds; write a span such as 10h");
  } else if (value.count() <= 0) {
    // Every event would be logged as old.
    const std::string rule = "must be a positive span such as 10h or 90m (a blank between number and unit reads as 0)";
    r.Refuse(std::string(kKey), rule, std::string(kKey) + " " + rule + ", got \"" + r.String(kKey) + "\"");
  }
  return value;
}

}  // namespace

std::vector<std::pair<std::string, config::Value>> GeneralDefaults() {
  return {{"general.bind_address", config::Value::String("localhost")},
          {"general.bind_port", config::Value::Int(5566)},
          {"general.event_age_warning", config::Value::String("10h")}};
}

General ReadGeneral(Reader& r) {
  General g;
  g.bindAddress = r.String("general.bind_address");
  g.bindPort = r.String("general.bind_port");
  // A port the system chose would be one no client knows.
  ListenerAddress(r, "general.bind_address", g.bindAddress, "general.bind_port", g.bindPort, false);
  g.push.eventAge = eventAge(r);
  g.log = log(r);

  bool limitsOk = true;
  positive(r, "general.max_body_bytes", "bytes", &g.http.maxBodyBytes, &limitsOk);
  positive(r, "general.max_connections", "connections", &g.http.maxConnections, &limitsOk);
  g.http.ioThreads = sys::UsableCpus();
  positive(r, "general.io_threads", "threads", &g.http.ioThreads, &limitsOk);
  // One loop per CPU of the affinity mask (taskset, CPUAffinity=): each loop
  // keeps a CPU of its own. Under a CPU quota, or with another count, the
  // process shares its CPUs and the scheduler places the loops.
  if (std::vector<int> cpus = sys::AffinityCpus(); static_cast<std::size_t>(g.http.ioThreads) == cpus.size()) {
    g.http.loopCpus = std::move(cpus);
  }
  span(r, "general.read_timeout", &g.http.readTimeout, &limitsOk);
  span(r, "general.idle_timeout", &g.http.idleTimeout, &limitsOk);
  span(r, "general.write_timeout", &g.http.writeTimeout, &limitsOk);
  g.unreadyGrace = unreadyGrace(r);
  g.push.maxBodyBytes = g.http.maxBodyBytes;
  bool batchOk = true;
  positive(r, "general.max_batch_events", "events", &g.push.maxBatchEvents, &batchOk);

  const config::Value debug = r.Get("general.debug_routes");
  g.debugRoutes = debug.IsNull() || r.Bool("general.debug_routes");
  if (!debug.IsNull() && debug.kind() != config::Value::Kind::kBool) {
    r.Warn("general.debug_routes",
           std::string("is not true or false; it reads as ") + (g.debugRoutes ? "true" : "false"));
  }
  return g;
}

void ProbeGeneral(const General& general, Probe& p) {
  if (!general.log.toFile) return;
  if (general.log.file.empty()) {
    p.Fails("general.log_file", "must name the log file when general.log_target is file");
  } else {
    p.WritableFile("general.log_file", general.log.file);
  }
}

}  // namespace kestrel::kestreld::settings
