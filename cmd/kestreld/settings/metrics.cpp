// Reading the metrics section (see metrics.h).
#include "cmd/kestreld/settings/metrics.h"

#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <prometheus/check_names.h>

#include "internal/metrics/collectors.h"

namespace kestrel::kestreld::settings {
namespace {

using Kind = config::Value::Kind;

config::Value asValue(const std::vector<metrics::Metric>& table) {
  std::vector<config::Value> list;
  for (const metrics::Metric& m : table) {
    std::vector<std::pair<std::string, config::Value>> members{
        {"name", config::Value::String(m.Name)},
        {"type", config::Value::String(m.Type)},
        {"help", config::Value::String(m.Help)},
    };
    if (!m.Namespace.empty()) members.emplace_back("namespace", config::Value::String(m.Namespace));
    list.push_back(config::Value::Map(std::move(members)));
  }
  return config::Value::List(std::move(list));
}

// The definitions of the list in its order; a malformed entry is the error
// (its text begins "metrics.collectors: ").
Result<std::vector<metrics::Metric>> definitions(const config::Value& list) {
  std::vector<metrics::Metric> out;
  for (const auto& entry : list.Items()) {
    if (entry.kind() != Kind::kMap) {
      return Error("metrics.collectors: an entry is a " + KindName(entry) + ", not a mapping");
    }
    metrics::Metric m;
    for (const auto& [key, value] : entry.Members()) {
      std::string* field = key == "name"        ? &m.Name
                           : key == "help"      ? &m.Help
                           : key == "type"      ? &m.Type
                           : key == "namespace" ? &m.Namespace
                                                : nullptr;
      if (field != nullptr) {
        if (value.kind() != Kind::kString) {
          return Error("metrics.collectors: \"" + key + "\" must be text, not " + KindName(value));
        }
        *field = value.AsString();
      } else if (key == "labels") {
        if (value.kind() != Kind::kList) {
          return Error("metrics.collectors: \"labels\" must be a list, not " + KindName(value));
        }
        for (const auto& label : value.Items()) {
          if (label.kind() != Kind::kString) {
            return Error("metrics.collectors: a label must be text, not " + KindName(label));
          }
          m.Labels.push_back(label.AsString());
        }
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// What the registry refuses when it registers the definitions: names,
// label names, and a name defined twice differently.
void registrable(Reader& r, const std::string& ns, const std::vector<metrics::Metric>& defined) {
  std::map<std::string, const metrics::Metric*> byName;
  for (const metrics::Metric& m : defined) {
    if (!metrics::IsValidType(m.Type)) continue;
    const std::string full = m.Namespace.empty() ? ns : m.Namespace;
    const std::string name = full.empty() ? m.Name : full + "_" + m.Name;
    if (m.Name.empty() || !prometheus::CheckMetricName(name)) {
      const std::string text = "\"" + name + "\" is not a valid metric name";
      r.Refuse("metrics.collectors", text, "cannot register metric " + text);
      continue;
    }
    for (const std::string& label : m.Labels) {
      if (!prometheus::CheckLabelName(label)) {
        const std::string text = "cannot register metric " + name + ": invalid label name: \"" + label + "\"";
        r.Refuse("metrics.collectors", text, text);
      }
    }
    auto [it, fresh] = byName.emplace(name, &m);
    if (!fresh && (it->second->Help != m.Help || it->second->Type != m.Type || it->second->Labels != m.Labels)) {
      r.Refuse("metrics.collectors", name + " is defined twice with another help text, type or labels",
               "duplicate metrics collector registration attempted: " + name +
                   " is already registered with another help text, labels or type");
    }
  }
}

void collectors(Reader& r, const std::string& ns, std::vector<metrics::Metric>* out) {
  const config::Value list = r.Get("metrics.collectors");
  if (list.kind() != Kind::kList) {
    r.Refuse("metrics.collectors", "must be a list of collector definitions",
             "metrics.collectors must be a list, not " + KindName(list));
    return;
  }
  Result<std::vector<metrics::Metric>> defined = definitions(list);
  if (!defined) {
    r.Refuse("metrics.collectors", defined.error().Text(), defined.error().Text());
    return;
  }
  std::set<std::string> names;
  for (const metrics::Metric& m : *defined) {
    if (metrics::IsValidType(m.Type)) {
      names.insert(m.Name);
    } else {
      r.Warn("metrics.collectors", "invalid type: " + m.Type + " for " + m.Name + ": the entry is skipped");
    }
  }
  registrable(r, ns, *defined);
  // The service updates the built-in entries by name; a list without one
  // of them silently drops that metric (and the alerts built on it).
  for (const metrics::Metric& m : metrics::GetCollectors()) {
    if (names.count(m.Name) == 0)
      r.Warn("metrics.collectors", "has no entry " + m.Name + ": that metric is not exposed");
  }
  *out = std::move(defined).value();
}

void listener(Reader& r, const General& general, metrics::Options* o) {
  o->host = r.String("metrics.host");
  o->port = r.String("metrics.port");
  ListenerAddress(r, "metrics.host", o->host, "metrics.port", o->port, true);
  if (o->port.empty()) {
    r.Warn("metrics.port", "is not set: the metrics listener takes a port the system chooses");
  }
  // The listener made second would not bind, and the service would run on
  // without it. (Two ports the system chooses never collide.)
  if (!o->port.empty() && o->host + ":" + o->port == general.bindAddress + ":" + general.bindPort) {
    r.Refuse("metrics.port", "the metrics listener and the main listener cannot share one address",
             "metrics.port must not be the main listener's port on the same host, got \"" + o->port + "\"");
  }
}

// A host the listener binds only on the loopback interface.
bool loopback(const std::string& host) { return host == "localhost" || host == "[::1]" || host.starts_with("127."); }

void debugRoutesReach(Reader& r, const General& general, const metrics::Options& o) {
  if (!general.debugRoutes) return;
  for (const auto& [name, key, host] : {std::tuple{"main", "general.bind_address", general.bindAddress},
                                        std::tuple{"metrics", "metrics.host", o.host}}) {
    if (!loopback(host)) {
      r.Warn("general.debug_routes", std::string("is true and the ") + name + " listener binds beyond loopback (" +
                                         key + " \"" + host +
                                         "\"): whoever reaches it can take profiles and read the command line; "
                                         "set it to false");
    }
  }
}

}  // namespace

std::vector<std::pair<std::string, config::Value>> MetricsDefaults() {
  return {{"metrics.namespace", config::Value::String("micro_service")},
          {"metrics.collectors", asValue(metrics::GetCollectors())}};
}

metrics::Options ReadMetrics(Reader& r, const General& general) {
  metrics::Options o;
  listener(r, general, &o);
  o.metricsNamespace = r.String("metrics.namespace");
  if (!o.metricsNamespace.empty() && !prometheus::CheckMetricName(o.metricsNamespace)) {
    const std::string text = "\"" + o.metricsNamespace + "\" is not a valid metric name prefix";
    r.Refuse("metrics.namespace", text, "cannot register metric " + o.metricsNamespace + "_running_tasks: " + text);
  }
  collectors(r, o.metricsNamespace, &o.collectors);
  debugRoutesReach(r, general, o);
  return o;
}

}  // namespace kestrel::kestreld::settings
