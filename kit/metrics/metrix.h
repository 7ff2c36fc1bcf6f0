// Metrix: the service's metric handles, built from a list of collector
// definitions and registered in the process-wide registry, which is served
// in the Prometheus text format on a listener of its own.
//
// The maps are filled once by New and only read afterwards; copies share the
// maps and the handles. Handles are safe for concurrent updates, which go to
// striped cells (series.h) rather than to one shared value. Hot paths
// should look a handle up once and keep the pointer.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "kit/metrics/collectable.h"
#include "kit/metrics/series.h"
#include "kit/result/result.h"

namespace kestrel::httpserver {
class Router;
}  // namespace kestrel::httpserver

namespace kestrel::metrics {

// Adds routes of the caller's to the exposition listener's router (the
// service's diagnostic routes), before it serves.
using ExtraRoutes = std::function<void(httpserver::Router&)>;

// The most connections the exposition listener keeps open: a scraper needs
// one, and a flood of them must not take the process's descriptors.
inline constexpr std::size_t kExpositionMaxConnections = 64;

// The exposition listener's state, shared by the copies of a Metrix.
struct ExpositionListener;

// One collector definition. The fields keep the names the record has in the
// service's design (and in metrics.collectors).
struct Metric {
  // NOLINTBEGIN(readability-identifier-naming)
  std::string Name;
  std::string Help;
  std::string Type;       // "counter", "gauge" or "summary"
  std::string Namespace;  // empty: the Metrix namespace
  std::vector<std::string> Labels;
  // NOLINTEND(readability-identifier-naming)
};

// Writes one plain line (the library's own messages).
using LineLogger = std::function<void(std::string_view)>;

// The standard line logger: "[norvik-kit.metrics]YYYY/MM/DD HH:MM:SS msg\n"
// on standard output.
LineLogger StdoutLineLogger();

// What a Metrix is made of.
struct Options {
  std::string metricsNamespace;    // the names' prefix where a Metric has none
  std::vector<Metric> collectors;  // in order; see Metrix::New for their types
  std::string host;                // the exposition listener's address
  std::string port;                // and port ("" or "0": one the system chooses)
};

class Metrix {
 public:
  // Builds every metric of `options.collectors`, starts the running-tasks
  // sampler and the exposition listener ("/metrics", plus whatever
  // `extraRoutes` adds). A definition whose type IsValidType refuses is
  // logged ("invalid type: <type> for <name>") and skipped; an invalid name
  // or two clashing definitions is the error, which stops the start-up.
  static Result<Metrix> New(const Options& options, LineLogger logger, const ExtraRoutes& extraRoutes = {});

  // Handle look-ups; nullptr when the name is unknown.
  metrics::Counter* Counter(std::string_view name) const;
  metrics::Gauge* Gauge(std::string_view name) const;
  SumCountSummary* Summary(std::string_view name) const;

  LineLogger lineLogger;
  std::string metricsNamespace;
  // Counters and gauges live beside the registry's families, attached to it
  // (collectable.h), as summaries do.
  std::shared_ptr<const std::map<std::string, metrics::Counter*, std::less<>>> countersByName;
  std::shared_ptr<const std::map<std::string, metrics::Gauge*, std::less<>>> gaugesByName;
  // Summaries keep only their sum and count (no quantiles), at the cost of
  // two atomic additions per observation.
  std::shared_ptr<const std::map<std::string, SumCountSummary*, std::less<>>> summariesByName;
  // The running-tasks gauge; its one series appears at the first sample.
  prometheus::Family<prometheus::Gauge>* runningTasks = nullptr;

  // The exposition listener's bound port: 0 until it listens (and for a
  // Metrix that started none).
  int ExpositionPort() const;
  // True once the exposition listener has ended without listening.
  bool ExpositionEnded() const;
  std::shared_ptr<ExpositionListener> exposition;
};

// Label pairs (name, "") for the first update of a labelled metric.
std::map<std::string, std::string> CreateDefaultLabelsValues(const std::vector<std::string>& labels);

bool IsValidType(std::string_view type);

}  // namespace kestrel::metrics
