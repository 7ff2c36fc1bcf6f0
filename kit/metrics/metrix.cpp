// Metrix: builds the configured counters, gauges and summaries (attached
// beside the registry), samples the running-tasks gauge (a family of the
// registry) and starts the exposition listener.
#include "kit/metrics/metrix.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <variant>

#include <prometheus/check_names.h>
#include <prometheus/family.h>

#include "kit/clock/plainstamp.h"
#include "kit/httpserver/server.h"
#include "kit/metrics/exposition.h"
#include "kit/metrics/tasks.h"
#include "kit/sys/fd.h"
#include "kit/sys/mutex.h"

namespace kestrel::metrics {

// Turns settings into live metrics. New registers the running-tasks gauge and starts its sampler,
// parses the collector list, registers each definition with a first update, publishes the handle
// maps and opens the listener last. A process-wide table under one mutex is consulted before the
// registry, so a repeated identical definition gets the existing handle, even from a second
// Metrix. The sampler and the serving thread are detached and hold shared pointers to what they
// use. Look-ups afterwards read maps that no longer change and take no lock.
struct ExpositionListener {
  std::shared_ptr<httpserver::Server> server;
  std::atomic<bool> ended{false};
};

namespace {

// What this process registered under each full name, to apply the
// duplicate rule: an identical definition reuses the registration, any other
// clash stops start-up.
struct Registration {
  std::string help;
  std::vector<std::string> labels;
  std::string type;
  // The running-tasks family is in the registry; the table's metrics are
  // attached beside it.
  std::variant<prometheus::Family<prometheus::Gauge>*, Counter*, Gauge*, SumCountSummary*> handle;
};

// Entries are added under mu and never removed, as the registered families also stay for the life
// of the process.
struct Registrations {
  sys::Mutex mu;
  std::map<std::string, Registration> byName GUARDED_BY(mu);
};

// A function-local static is built at the first call, and the language makes that safe when
// several threads arrive at once.
Registrations& registrations() {
  static Registrations r;
  return r;
}

std::string fullName(const std::string& ns, const std::string& name) { return ns.empty() ? name : ns + "_" + name; }

Error clash(const std::string& name) {
  return Error("duplicate metrics collector registration attempted: " + name +
               " is already registered with another help text, labels or type");
}

// The duplicate rule: the handle this process already registered under
// `name` when its definition is identical to `m` (and of the same kind),
// nullptr when there is none, or the error of a clash.
template <typename T>
Result<T*> earlierRegistration(const Registrations& regs, const std::string& name, const Metric& m) REQUIRES(regs.mu) {
  auto it = regs.byName.find(name);
  if (it == regs.byName.end()) return static_cast<T*>(nullptr);
  const Registration& r = it->second;
  T* const* same = std::get_if<T*>(&r.handle);
  if (same != nullptr && r.help == m.Help && r.labels == m.Labels && r.type == m.Type) return *same;
  return clash(name);
}

// The series' label pairs (name, "") in the order the exposition prints
// them, or the error of an invalid label name.
Result<std::vector<prometheus::ClientMetric::Label>> defaultLabels(const std::string& name, const Metric& m) {
  std::vector<prometheus::ClientMetric::Label> labels;
  for (const auto& [k, v] : CreateDefaultLabelsValues(m.Labels)) {
    if (!prometheus::CheckLabelName(k)) {
      return Error("cannot register metric " + name + ": invalid label name: \"" + k + "\"");
    }
    labels.push_back({k, v});
  }
  return labels;
}

// The running-tasks family, registered in the registry itself.
Result<prometheus::Family<prometheus::Gauge>*> registerRunningTasks(const Metric& m) {
  using Family = prometheus::Family<prometheus::Gauge>;
  const std::string name = fullName(m.Namespace, m.Name);
  Registrations& regs = registrations();
  sys::MutexLock lock(regs.mu);
  Result<Family*> earlier = earlierRegistration<Family>(regs, name, m);
  if (!earlier) return earlier.error();
  if (*earlier != nullptr) return *earlier;
  Family* family = nullptr;
  try {
    // prometheus-cpp refuses a bad name, or a name registered with another
    // kind, by throwing; here that becomes the error of New.
    family = &prometheus::BuildGauge().Name(name).Help(m.Help).Register(*DefaultRegistry());
  } catch (const std::invalid_argument& e) {
    return Error(std::string("cannot register metric ") + name + ": " + e.what());
  }
  regs.byName[name] = Registration{m.Help, m.Labels, m.Type, family};
  return family;
}

// A counter or a gauge of the table: one series with the default label
// values, attached beside the registry and exposed from the start (a
// counter at 0, a gauge at 0).
template <typename T>
Result<T*> createSeries(const std::string& defaultNamespace, const Metric& m) {
  const std::string ns = m.Namespace.empty() ? defaultNamespace : m.Namespace;
  const std::string name = fullName(ns, m.Name);
  if (m.Name.empty()) return Error("descriptor Desc{fqName: \"" + name + "\"} is invalid: empty metric name");
  Registrations& regs = registrations();
  sys::MutexLock lock(regs.mu);
  Result<T*> earlier = earlierRegistration<T>(regs, name, m);
  if (!earlier) return earlier.error();
  if (*earlier != nullptr) return *earlier;
  // The words prometheus-cpp's registry gave for a bad name.
  if (!prometheus::CheckMetricName(name)) return Error("cannot register metric " + name + ": Invalid metric name");
  Result<std::vector<prometheus::ClientMetric::Label>> labels = defaultLabels(name, m);
  if (!labels) return labels.error();
  auto series = std::make_shared<T>(name, m.Help, std::move(*labels));
  AttachToDefaultRegistry(series);
  regs.byName[name] = Registration{m.Help, m.Labels, m.Type, series.get()};
  return series.get();
}

// Summaries are exposed from their first observation (collectable.h), so
// each gets one of 0 here, as counters and gauges start at 0.
Result<SumCountSummary*> createSummary(const std::string& defaultNamespace, const Metric& m) {
  const std::string ns = m.Namespace.empty() ? defaultNamespace : m.Namespace;
  const std::string name = fullName(ns, m.Name);
  if (m.Name.empty() || !prometheus::CheckMetricName(name)) {
    return Error("cannot register metric \"" + name + "\": invalid metric name");
  }
  Result<std::vector<prometheus::ClientMetric::Label>> labels = defaultLabels(name, m);
  if (!labels) return labels.error();
  Registrations& regs = registrations();
  sys::MutexLock lock(regs.mu);
  Result<SumCountSummary*> earlier = earlierRegistration<SumCountSummary>(regs, name, m);
  if (!earlier) return earlier.error();
  if (*earlier != nullptr) return *earlier;
  auto summary = std::make_shared<SumCountSummary>(name, m.Help, std::move(*labels));
  summary->Observe(0);
  AttachToDefaultRegistry(summary);
  regs.byName[name] = Registration{m.Help, m.Labels, m.Type, summary.get()};
  return summary.get();
}

// The running-tasks gauge gets its series at the first sample, one second
// after start, so the first scrapes do not show it.
void startSampler(prometheus::Family<prometheus::Gauge>* family) {
  std::thread([family, registry = DefaultRegistry()] {
    ::pthread_setname_np(::pthread_self(), "metrics-tasks");
    (void)registry;  // keeps the family alive for as long as this thread runs
    prometheus::Gauge* gauge = nullptr;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (gauge == nullptr) gauge = &family->Add({});
      gauge->Set(static_cast<double>(std::max<long>(1, CountLiveTasks())));
    }
  }).detach();
}

std::shared_ptr<ExpositionListener> startHTTP(const std::string& host, const std::string& port,
                                              const ExtraRoutes& extraRoutes) {
  auto router = std::make_shared<httpserver::Router>();
  if (extraRoutes) extraRoutes(*router);
  router->Handle("/metrics", [](const httpserver::Request&, httpserver::Response& resp) {
    resp.contentType = "text/plain; version=0.0.4; charset=utf-8";
    resp.body = Expose();
  });
  // A scrape is a bodiless GET: the listener refuses anything larger than a
  // small body, keeps the server's time limits for its clients and a few
  // connections at once.
  httpserver::Options options;
  options.ioThreads = 1;
  options.threadName = "metrics-io";
  options.maxBodyBytes = 64 * 1024;
  options.maxConnections = kExpositionMaxConnections;
  auto listener = std::make_shared<ExpositionListener>();
  listener->server = std::make_shared<httpserver::Server>(host + ":" + port, router, std::move(options));
  // Serves until the process ends; a listener that cannot be opened ends the
  // task without a word, as operators may run without a scraper.
  std::thread([listener] {
    ::pthread_setname_np(::pthread_self(), "metrics-listen");
    (void)listener->server->ListenAndServe();
    listener->ended.store(true);
  }).detach();
  return listener;
}

}  // namespace

bool IsValidType(std::string_view type) { return type == "counter" || type == "gauge" || type == "summary"; }

// A name listed twice yields one pair, and the pairs come out sorted by name.
std::map<std::string, std::string> CreateDefaultLabelsValues(const std::vector<std::string>& labels) {
  std::map<std::string, std::string> out;
  for (const auto& l : labels) out.emplace(l, "");
  return out;
}

// The line is assembled first and written in one call. No space separates the prefix from the
// stamp, and a message that already ends in a newline gets no second one.
LineLogger StdoutLineLogger() {
  return [](std::string_view msg) {
    std::string line = "[norvik-kit.metrics]";
    line += clock::PlainStamp();
    line += ' ';
    line += msg;
    if (line.empty() || line.back() != '\n') line += '\n';
    (void)sys::WriteAll(STDOUT_FILENO, line);  // standard output gone: nowhere left to say so
  };
}

Result<Metrix> Metrix::New(const Options& options, LineLogger logger, const ExtraRoutes& extraRoutes) {
  Metrix mx;
  mx.lineLogger = std::move(logger);
  mx.metricsNamespace = options.metricsNamespace;

  Metric running{"running_tasks", "Number of running tasks of the microservice", "gauge", mx.metricsNamespace, {}};
  auto runningFamily = registerRunningTasks(running);
  if (!runningFamily) return runningFamily.error();
  mx.runningTasks = *runningFamily;
  startSampler(mx.runningTasks);

  auto counters = std::make_shared<std::map<std::string, metrics::Counter*, std::less<>>>();
  auto gauges = std::make_shared<std::map<std::string, metrics::Gauge*, std::less<>>>();
  auto summaries = std::make_shared<std::map<std::string, SumCountSummary*, std::less<>>>();
  // Registers one metric into its map, or gives the error that stops New.
  auto add = [&mx](auto& map, const Metric& m, auto create) -> Error {
    auto handle = create(mx.metricsNamespace, m);
    if (!handle) return handle.error();
    map[m.Name] = *handle;
    return Error();
  };
  for (const Metric& m : options.collectors) {
    if (!IsValidType(m.Type)) {
      if (mx.lineLogger) mx.lineLogger("invalid type: " + m.Type + " for " + m.Name);
      continue;
    }
    Error err = m.Type == "gauge"     ? add(*gauges, m, createSeries<metrics::Gauge>)
                : m.Type == "counter" ? add(*counters, m, createSeries<metrics::Counter>)
                                      : add(*summaries, m, createSummary);
    if (err) return err;
  }
  mx.countersByName = std::move(counters);
  mx.gaugesByName = std::move(gauges);
  mx.summariesByName = std::move(summaries);

  mx.exposition = startHTTP(options.host, options.port, extraRoutes);
  return mx;
}

// A Metrix that was not built by New has null maps, and every name is then unknown.
template <typename M>
static typename M::mapped_type lookup(const std::shared_ptr<const M>& m, std::string_view name) {
  if (!m) return nullptr;
  // The maps compare with std::less<>, so the string_view is searched for directly, without
  // building a string.
  auto it = m->find(name);
  return it == m->end() ? nullptr : it->second;
}

int Metrix::ExpositionPort() const { return exposition ? exposition->server->Port() : 0; }
bool Metrix::ExpositionEnded() const { return exposition && exposition->ended.load(); }

metrics::Counter* Metrix::Counter(std::string_view name) const { return lookup(countersByName, name); }
metrics::Gauge* Metrix::Gauge(std::string_view name) const { return lookup(gaugesByName, name); }
SumCountSummary* Metrix::Summary(std::string_view name) const { return lookup(summariesByName, name); }

}  // namespace kestrel::metrics
