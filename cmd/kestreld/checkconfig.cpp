// The configuration check behind -check-config.
#include "cmd/kestreld/checkconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include <prometheus/check_names.h>

#include "cmd/kestreld/http_options.h"
#include "cmd/kestreld/start_settings.h"
#include "internal/avro/converter.h"
#include "internal/failover/tasks.h"
#include "internal/metrics/collectors.h"
#include "internal/producer/kafka/client.h"
#include "internal/producer/kafka/options.h"
#include "internal/producer/kafka/secrets.h"
#include "internal/queue/diskqueue/syncoptions.h"
#include "internal/record/shape.h"
#include "internal/service/service.h"
#include "internal/watchdog/watchdog.h"
#include "kit/logger/logger.h"
#include "kit/metrics/metrix.h"
#include "kit/sys/errnotext.h"
#include "kit/sys/files.h"
#include "kit/sys/path.h"

namespace kestrel::kestreld {
namespace {

using config::Value;
using Severity = Finding::Severity;

// Every key the service reads, by section, from the lists its readers keep
// beside the code that reads them. Keys outside these lists are reported as
// unknown (most often a misspelt key whose default then applies without a
// word). A new setting wants a check of its type and range in its section's
// function below.
const std::map<std::string, std::set<std::string>>& knownKeys() {
  static const std::map<std::string, std::set<std::string>> keys = [] {
    std::map<std::string, std::set<std::string>> byTable;
    auto add = [&byTable](const auto& table) {
      for (std::string_view key : table) {
        const size_t dot = key.find('.');
        byTable[std::string(key.substr(0, dot))].emplace(key.substr(dot + 1));
      }
    };
    add(kStartSettingKeys);
    add(kHTTPSettingKeys);
    add(logger::kSettingKeys);
    add(metrics::kSettingKeys);
    add(service::kSettingKeys);
    add(kestrel::kafka::kSettingKeys);
    add(record::kSettingKeys);
    add(failover::kSettingKeys);
    add(diskqueue::kSettingKeys);
    return byTable;
  }();
  return keys;
}

// "a, b or c".
std::string oneOf(const auto& names) {
  std::string out;
  const size_t n = std::size(names);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += i + 1 == n ? " or " : ", ";
    out += names[i];
  }
  return out;
}

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

class Checker {
 public:
  explicit Checker(const config::Settings& s) : s_(s) {}

  std::vector<Finding> Run() {
    unknownKeys();
    general();
    buffer();
    kafka();
    failover();
    metrics();
    return std::move(findings_);
  }

 private:
  void error(std::string key, std::string text) {
    findings_.push_back({Severity::kError, std::move(key), std::move(text)});
  }
  void warn(std::string key, std::string text) {
    findings_.push_back({Severity::kWarning, std::move(key), std::move(text)});
  }

  bool present(const std::string& key) const { return !s_.Get(key).IsNull(); }

  // An integer as YAML gave it, or a quoted text of digits; anything else
  // (a fraction, a word, a list) is reported, since the service would read
  // it as 0 or cut it.
  std::optional<int64_t> integer(const std::string& key) {
    const Value v = s_.Get(key);
    if (v.IsNull()) return std::nullopt;
    if (v.kind() == Value::Kind::kInt) return v.AsInt();
    // 8.0 reads as 8; 8.5 would be cut.
    if (v.kind() == Value::Kind::kFloat && std::fabs(v.AsFloat()) < 9e18 &&
        v.AsFloat() == std::trunc(v.AsFloat())) {
      return static_cast<int64_t>(v.AsFloat());
    }
    if (v.kind() == Value::Kind::kString) {
      std::string t = v.AsString();
      const bool negative = !t.empty() && t[0] == '-';
      if (negative || (!t.empty() && t[0] == '+')) t.erase(0, 1);
      if (allDigits(t) && t.size() <= 18) return (negative ? -1 : 1) * std::stoll(t);
    }
    error(key, "must be an integer");
    return std::nullopt;
  }

  void atLeast(const std::string& key, int64_t min, const char* why) {
    if (!present(key)) {
      error(key, std::string("is not set; it must be at least ") + std::to_string(min) + why);
      return;
    }
    if (auto v = integer(key); v && *v < min) {
      error(key, "must be at least " + std::to_string(min) + " (is " + std::to_string(*v) + ")" + why);
    }
  }

  void port(const std::string& key) {
    const std::string p = s_.GetString(key);
    if (!allDigits(p) || p.size() > 5 || std::stoi(p) < 1 || std::stoi(p) > 65535) {
      error(key, "must be a port number from 1 to 65535 (is \"" + p + "\")");
    }
  }

  void host(const std::string& key) {
    const std::string h = s_.GetString(key);
    if (h.find(':') != std::string::npos && h.front() != '[') {
      error(key, "an IPv6 address needs brackets, for instance [::1] (is \"" + h + "\")");
    }
  }

  // A directory the service creates if missing and then reads and writes:
  // it must be one (or be creatable), and be searchable, readable and
  // writable. When `ownFiles`, every file below it must be readable and
  // writable too (a buffer left by a run under another user is not).
  void directory(const std::string& key, const std::string& path, bool mayCreate, bool ownFiles) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        error(key, path + ": " + sys::ErrnoText(errno));
        return;
      }
      if (!mayCreate) {
        warn(key, path + " does not exist: nothing is replayed until it is created");
        return;
      }
      std::string parent = path;
      for (;;) {
        parent = sys::ParentPath(parent);
        if (::stat(parent.c_str(), &st) == 0) break;
        if (parent == "/" || parent == ".") return;
      }
      if (::access(parent.c_str(), W_OK | X_OK) != 0) {
        error(key, path + " does not exist and cannot be created in " + parent + ": " + sys::ErrnoText(errno));
      }
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      error(key, path + " is not a directory");
      return;
    }
    if (::access(path.c_str(), R_OK | W_OK | X_OK) != 0) {
      error(key, path + ": " + sys::ErrnoText(errno));
      return;
    }
    if (ownFiles) filesBelow(key, path, 0);
  }

  void filesBelow(const std::string& key, const std::string& dir, int depth) {
    if (depth > 2) return;
    Result<std::vector<std::string>> names = sys::ListDir(dir);
    if (!names) {
      error(key, names.error().Text());
      return;
    }
    std::vector<std::string> subdirs;
    int reported = 0;
    for (const std::string& name : *names) {
      const std::string path = sys::JoinPath(dir, name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (::access(path.c_str(), R_OK | W_OK | X_OK) != 0) {
          error(key, path + ": " + sys::ErrnoText(errno));
        } else {
          subdirs.push_back(path);
        }
      } else if (S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK | W_OK) != 0 && reported++ < 3) {
        error(key, path + ": " + sys::ErrnoText(errno));
      }
    }
    for (const auto& sub : subdirs) filesBelow(key, sub, depth + 1);
  }

  void unknownKeys() {
    for (const auto& [section, keys] : knownKeys()) {
      const Value v = s_.Get(section);
      if (v.IsNull()) continue;
      if (v.kind() != Value::Kind::kMap) {
        error(section, "must be a mapping of keys; its keys all read as unset");
        continue;
      }
      for (const auto& [name, value] : v.Members()) {
        if (keys.count(name) == 0) {
          warn(section + "." + name, "is not a key the service reads (misspelt?)");
        }
      }
    }
  }

  void general() {
    host("general.bind_address");
    port("general.bind_port");

    const Value age = s_.Get("general.event_age_warning");
    if (age.kind() == Value::Kind::kInt || age.kind() == Value::Kind::kFloat) {
      warn("general.event_age_warning",
           "a number without a unit is read as nanoseconds; write a span such as 10h");
    } else if (s_.GetDuration("general.event_age_warning").count() <= 0) {
      error("general.event_age_warning",
            "must be a positive span such as 10h or 90m (a blank between number and unit reads as 0)");
    }

    const std::string target = s_.GetString("general.log_target");
    if (target == "file") {
      const std::string file = s_.GetString("general.log_file");
      if (file.empty()) {
        error("general.log_file", "must name the log file when general.log_target is file");
      } else if (::access(file.c_str(), F_OK) == 0) {
        if (::access(file.c_str(), W_OK) != 0) error("general.log_file", file + ": " + sys::ErrnoText(errno));
      } else {
        const std::string dir = sys::ParentPath(file);
        if (::access(dir.c_str(), W_OK | X_OK) != 0) {
          error("general.log_file", "cannot create " + file + " in " + dir + ": " + sys::ErrnoText(errno));
        }
      }
    } else if (!target.empty() && target != "stdout" && target != "rsyslog") {
      warn("general.log_target", "\"" + target + "\" is not file, stdout or rsyslog: the log goes to standard output");
    }

    const std::string level = s_.GetString("general.log_level");
    if (present("general.log_level") && level != "error" && level != "warning" && level != "info" &&
        level != "debug") {
      warn("general.log_level", "\"" + level + "\" is not error, warning, info or debug: it acts as info");
    }

    // The listener's limits and the push handlers' settings, read exactly
    // as start-up reads them.
    if (Result<httpserver::Options> limits = HTTPOptions(s_); !limits) {
      error("general", limits.error().Text());
    }
    if (Result<std::chrono::nanoseconds> grace = UnreadyGrace(s_); !grace) error("general", grace.error().Text());
    if (Result<service::PushSettings> push = service::ReadPushSettings(s_, 0); !push) {
      error("general", push.error().Text());
    }

    const Value debug = s_.Get("general.debug_routes");
    if (!debug.IsNull() && debug.kind() != Value::Kind::kBool) {
      warn("general.debug_routes", "is not true or false; it reads as " +
                                       std::string(DebugRoutes(s_) ? "true" : "false"));
    }
    if (DebugRoutes(s_)) {
      for (const auto& [listener, key] : {std::pair{"main", "general.bind_address"}, std::pair{"metrics", "metrics.host"}}) {
        const std::string h = s_.GetString(key);
        if (!loopback(h)) {
          warn("general.debug_routes",
               std::string("is true and the ") + listener + " listener binds beyond loopback (" + key + " \"" + h +
                   "\"): whoever reaches it can take profiles and read the command line; set it to false");
        }
      }
    }
  }

  // A host the listener binds only on the loopback interface.
  static bool loopback(const std::string& host) {
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
  }

  void buffer() {
    const std::string path = s_.GetString("buffer.filepath");
    if (path.empty()) {
      error("buffer.filepath", "must name the buffer's directory");
    } else {
      directory("buffer.filepath", path, true, true);
    }

    const std::string schemaPath = s_.GetString("buffer.schema_file");
    if (schemaPath.empty()) {
      error("buffer.schema_file", "must name the Avro schema file");
    } else {
      std::ifstream in(schemaPath, std::ios::binary);
      if (!in) {
        error("buffer.schema_file", schemaPath + ": " + sys::ErrnoText(errno));
      } else {
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (auto converter = avro::Converter::New(text); !converter) {
          error("buffer.schema_file", schemaPath + ": " + converter.error().Text());
        } else {
          schemaText_ = text;
        }
      }
    }

    atLeast("buffer.subscriber_concurrency", 1, ": the Kafka sends in flight at once");
    // The sync policy, read exactly as start-up reads it.
    if (Result<diskqueue::SyncOptions> sync = diskqueue::ReadSyncOptions(s_); !sync) {
      error("buffer", sync.error().Text());
    } else if (sync->policy == queue::SyncPolicy::kNone && present("buffer.sync_interval")) {
      warn("buffer.sync_interval", "is set while buffer.sync is none: nothing is flushed on a period");
    }
    if (!present("buffer.items_soft_limit")) {
      warn("buffer.items_soft_limit", "is not set: " + kSoftLimitZero);
    } else if (auto limit = integer("buffer.items_soft_limit"); limit && *limit == 0) {
      warn("buffer.items_soft_limit", "is 0: " + kSoftLimitZero);
    } else if (limit && *limit < 0) {
      error("buffer.items_soft_limit", "must not be negative");
    }
  }

  inline static const std::string kSoftLimitZero = "the service stops once the buffer has grown by " +
                                                    std::to_string(watchdog::kLimitMargin) +
                                                    " items over its size at start";

  // The record's shape against the schema (when the schema itself read):
  // each error names its key first ("kafka.schema_id: ...").
  void recordShape() {
    if (!schemaText_) return;
    if (Result<record::Shape> shape = record::Shape::New(s_, *schemaText_); !shape) {
      const std::string text = shape.error().Text();
      const size_t colon = text.find(": ");
      error(text.substr(0, colon), text.substr(colon + 2));
    }
  }

  void kafka() {
    recordShape();
    if (s_.GetString("kafka.driver") == "mock") {
      warn("kafka.driver", "is mock: events are taken from the buffer and sent nowhere");
      return;
    }
    const std::string topic = s_.GetString("kafka.topic");
    if (topic.empty()) {
      error("kafka.topic", "must name the topic every event is sent to");
    } else if (topic.size() > 249 || topic == "." || topic == ".." ||
               !std::all_of(topic.begin(), topic.end(), [](unsigned char c) {
                 return std::isalnum(c) || c == '.' || c == '_' || c == '-';
               })) {
      error("kafka.topic", "\"" + topic + "\" is not a Kafka topic name (letters, digits, '.', '_', '-'; at most 249)");
    }
    const std::string codec = s_.GetString("kafka.compression_codec");
    const auto& codecs = kestrel::kafka::kCompressionCodecs;
    if (present("kafka.compression_codec") &&
        std::find(std::begin(codecs), std::end(codecs), codec) == std::end(codecs)) {
      warn("kafka.compression_codec", "\"" + codec + "\" is not " + oneOf(codecs) + ": no compression");
    }
    (void)integer("kafka.queue_buffering_max_ms");  // kafka.acks: ReadOptions, below

    // The properties the producer would set, checked by librdkafka itself
    // (names, types and ranges) without creating a client.
    Result<kestrel::kafka::Options> options = kestrel::kafka::ReadOptions(s_, "check-config");
    if (!options) {
      const std::string text = options.error().Text();
      if (text.starts_with("kafka.acks: ")) {
        error("kafka.acks", text.substr(std::string_view("kafka.acks: ").size()));
        return;
      }
      error(text.starts_with("kafka.headers") ? "kafka.headers" : "kafka.client", text);
      return;
    }
    if (const std::optional<std::string> acks = kestrel::kafka::AcksWarning(*options)) {
      warn("kafka.acks", acks->substr(std::string_view("kafka.acks ").size()));
    }
    Result<kestrel::kafka::Properties> props = kestrel::kafka::ClientProperties(*options);
    if (!props) {
      error("kafka.brokers", props.error().Text());
      return;
    }
    // librdkafka's messages may quote a value; secrets never leave here.
    if (auto conf = kestrel::kafka::BuildConf(*props); !conf) {
      error("kafka.client", kestrel::kafka::Redactor(*props)(conf.error().Text()));
    }
  }

  void failover() {
    const std::string dir = s_.GetString("failover.directory");
    if (dir.empty()) {
      // Nothing is replayed, so the replay's own keys do not matter.
      warn("failover.directory", "is not set: no failover file is ever replayed");
      return;
    }
    directory("failover.directory", dir, false, false);
    atLeast("failover.batch_size", 1, ": lines per replay batch");
    atLeast("failover.concurrency", 1, ": the replay's sends in flight");
    const Value permit = s_.Get("failover.permit_errors");
    if (!permit.IsNull() && permit.kind() != Value::Kind::kBool) {
      warn("failover.permit_errors", "is not true or false; it reads as " +
                                         std::string(s_.GetBool("failover.permit_errors") ? "true" : "false"));
    }
    if (auto t = integer("failover.error_threshold"); t && *t < 0) {
      error("failover.error_threshold", "must not be negative");
    }
  }

  void metrics() {
    host("metrics.host");
    if (s_.GetString("metrics.port").empty()) {
      warn("metrics.port", "is not set: the metrics listener takes a port the system chooses");
    } else {
      port("metrics.port");
    }
    if (s_.GetString("metrics.host") + ":" + s_.GetString("metrics.port") ==
        s_.GetString("general.bind_address") + ":" + s_.GetString("general.bind_port")) {
      error("metrics.port", "the metrics listener and the main listener cannot share one address");
    }
    const std::string ns = s_.GetString("metrics.namespace");
    if (!ns.empty() && !prometheus::CheckMetricName(ns)) {
      error("metrics.namespace", "\"" + ns + "\" is not a valid metric name prefix");
    }

    const Value collectors = s_.Get("metrics.collectors");
    if (collectors.kind() != Value::Kind::kList) {
      error("metrics.collectors", "must be a list of collector definitions");
      return;
    }
    std::vector<std::string> skipped;
    metrics::Metrix probe;
    probe.lineLogger = [&skipped](std::string_view line) { skipped.emplace_back(line); };
    Result<std::vector<metrics::Metric>> loaded = probe.LoadCollectors(collectors);
    if (!loaded) {
      error("metrics.collectors", loaded.error().Text());
      return;
    }
    const std::vector<metrics::Metric>& defined = *loaded;
    for (const auto& line : skipped) warn("metrics.collectors", line + ": the entry is skipped");
    std::map<std::string, const metrics::Metric*> byName;
    std::set<std::string> names;
    for (const auto& m : defined) {
      const std::string full = (m.Namespace.empty() ? ns : m.Namespace);
      const std::string name = full.empty() ? m.Name : full + "_" + m.Name;
      names.insert(m.Name);
      if (m.Name.empty() || !prometheus::CheckMetricName(name)) {
        error("metrics.collectors", "\"" + name + "\" is not a valid metric name");
        continue;
      }
      auto [it, fresh] = byName.emplace(name, &m);
      if (!fresh && (it->second->Help != m.Help || it->second->Type != m.Type ||
                     it->second->Labels != m.Labels)) {
        error("metrics.collectors", name + " is defined twice with another help text, type or labels");
      }
    }
    // The service updates the default entries by name; a list without one
    // of them silently drops that metric (and the alerts built on it).
    const Value table = metrics::GetCollectors();
    for (const auto& entry : table.Items()) {
      for (const auto& [k, v] : entry.Members()) {
        if (k == "name" && names.count(v.AsString()) == 0) {
          warn("metrics.collectors", "has no entry " + v.AsString() + ": that metric is not exposed");
        }
      }
    }
  }

  const config::Settings& s_;
  std::vector<Finding> findings_;
  std::optional<std::string> schemaText_;  // buffer.schema_file, once it read and compiled
};

}  // namespace

std::vector<Finding> CheckConfig(const config::Settings& settings) { return Checker(settings).Run(); }

int ReportCheck(const std::vector<Finding>& findings, const std::string& path) {
  size_t errors = 0;
  size_t warnings = 0;
  std::string lines;
  for (const Finding& f : findings) {
    const bool isError = f.severity == Severity::kError;
    (isError ? errors : warnings)++;
    lines += isError ? "error: " : "warning: ";
    if (!f.key.empty()) lines += f.key + ": ";
    lines += f.text + "\n";
  }
  std::fputs(lines.c_str(), stderr);
  const std::string summary = path + ": " + std::to_string(errors) + " error(s), " +
                              std::to_string(warnings) + " warning(s)\n";
  std::fputs(summary.c_str(), errors > 0 ? stderr : stdout);
  return errors > 0 ? 2 : 0;
}

}  // namespace kestrel::kestreld
