// Metrix: builds the configured counters, gauges and summaries, samples the
// running-tasks gauge and starts the exposition listener.
#include "kit/metrics/metrix.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <thread>

#include <prometheus/check_names.h>
#include <prometheus/family.h>

#include "kit/clock/plainstamp.h"
#include "kit/httpserver/server.h"
#include "kit/metrics/exposition.h"
#include "kit/metrics/tasks.h"
#include "kit/sys/fd.h"
#include "kit/sys/mutex.h"

namespace kestrel::metrics {

struct ExpositionListener {
  std::shared_ptr<httpserver::Server> server;
  std::atomic<bool> ended{false};
};

namespace {

// What this process registered under each full name, to apply the
// duplicate rule: an identical definition reuses the registration, any other
// clash stops start-up (the registry itself only refuses a change of kind).
struct Registration {
  std::string help;
  std::vector<std::string> labels;
  std::string type;
  void* family;
};

struct Registrations {
  sys::Mutex mu;
  std::map<std::string, Registration> byName GUARDED_BY(mu);
};

Registrations& registrations() {
  static Registrations r;
  return r;
}

std::string fullName(const std::string& ns, const std::string& name) { return ns.empty() ? name : ns + "_" + name; }

// The duplicate rule: the registration this process already made under
// `name` when it is identical to `m`, nullptr when there is none, or the
// error of a clash.
Result<void*> earlierRegistration(const Registrations& regs, const std::string& name, const Metric& m)
    REQUIRES(regs.mu) {
  auto it = regs.byName.find(name);
  if (it == regs.byName.end()) return static_cast<void*>(nullptr);
  const Registration& r = it->second;
  if (r.help == m.Help && r.labels == m.Labels && r.type == m.Type) return r.family;
  return Error("duplicate metrics collector registration attempted: " + name +
               " is already registered with another help text, labels or type");
}

template <typename T, typename BuilderFn>
Result<prometheus::Family<T>*> registerFamily(const std::string& defaultNamespace, const Metric& m, BuilderFn build) {
  const std::string ns = m.Namespace.empty() ? defaultNamespace : m.Namespace;
  if (m.Name.empty()) {
    return Error("descriptor Desc{fqName: \"" + fullName(ns, m.Name) + "\"} is invalid: empty metric name");
  }
  const std::string name = fullName(ns, m.Name);
  Registrations& regs = registrations();
  sys::MutexLock lock(regs.mu);
  Result<void*> earlier = earlierRegistration(regs, name, m);
  if (!earlier) return earlier.error();
  if (*earlier != nullptr) return static_cast<prometheus::Family<T>*>(*earlier);
  prometheus::Family<T>* family = nullptr;
  try {
    // prometheus-cpp refuses a bad name, or a name registered with another
    // kind, by throwing; here that becomes the error of New.
    family = &build().Name(name).Help(m.Help).Register(*DefaultRegistry());
  } catch (const std::invalid_argument& e) {
    return Error(std::string("cannot register metric ") + name + ": " + e.what());
  }
  for (const auto& label : m.Labels) {
    if (!prometheus::CheckLabelName(label)) {
      return Error("cannot register metric " + name + ": invalid label name: \"" + label + "\"");
    }
  }
  regs.byName[name] = Registration{m.Help, m.Labels, m.Type, family};
  return family;
}

template <typename T, typename... Args>
T* firstSeries(prometheus::Family<T>& family, const Metric& m, Args&&... args) {
  prometheus::Labels labels;
  for (auto& [k, v] : CreateDefaultLabelsValues(m.Labels)) labels.emplace(k, v);
  return &family.Add(labels, std::forward<Args>(args)...);
}

Result<prometheus::Counter*> createCounter(const std::string& ns, const Metric& m) {
  auto fam = registerFamily<prometheus::Counter>(ns, m, [] { return prometheus::BuildCounter(); });
  if (!fam) return fam.error();
  auto* c = firstSeries(**fam, m);
  c->Increment(0);
  return c;
}

Result<prometheus::Gauge*> createGauge(const std::string& ns, const Metric& m) {
  auto fam = registerFamily<prometheus::Gauge>(ns, m, [] { return prometheus::BuildGauge(); });
  if (!fam) return fam.error();
  auto* g = firstSeries(**fam, m);
  g->Set(0);
  return g;
}

// Summaries live beside the registry's families (see collectable.h); the
// duplicate rule is applied to them through the same bookkeeping.
Result<SumCountSummary*> createSummary(const std::string& defaultNamespace, const Metric& m) {
  const std::string ns = m.Namespace.empty() ? defaultNamespace : m.Namespace;
  const std::string name = fullName(ns, m.Name);
  if (m.Name.empty() || !prometheus::CheckMetricName(name)) {
    return Error("cannot register metric \"" + name + "\": invalid metric name");
  }
  std::vector<prometheus::ClientMetric::Label> labels;
  for (const auto& [k, v] : CreateDefaultLabelsValues(m.Labels)) {
    if (!prometheus::CheckLabelName(k)) {
      return Error("cannot register metric " + name + ": invalid label name: \"" + k + "\"");
    }
    labels.push_back({k, v});
  }
  Registrations& regs = registrations();
  sys::MutexLock lock(regs.mu);
  Result<void*> earlier = earlierRegistration(regs, name, m);
  if (!earlier) return earlier.error();
  if (*earlier != nullptr) return static_cast<SumCountSummary*>(*earlier);
  auto summary = std::make_shared<SumCountSummary>(name, m.Help, std::move(labels));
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

std::map<std::string, std::string> CreateDefaultLabelsValues(const std::vector<std::string>& labels) {
  std::map<std::string, std::string> out;
  for (const auto& l : labels) out.emplace(l, "");
  return out;
}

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
  auto runningFamily =
      registerFamily<prometheus::Gauge>(mx.metricsNamespace, running, [] { return prometheus::BuildGauge(); });
  if (!runningFamily) return runningFamily.error();
  mx.runningTasks = *runningFamily;
  startSampler(mx.runningTasks);

  auto counters = std::make_shared<std::map<std::string, prometheus::Counter*, std::less<>>>();
  auto gauges = std::make_shared<std::map<std::string, prometheus::Gauge*, std::less<>>>();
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
    Error err = m.Type == "gauge"     ? add(*gauges, m, createGauge)
                : m.Type == "counter" ? add(*counters, m, createCounter)
                                      : add(*summaries, m, createSummary);
    if (err) return err;
  }
  mx.countersByName = std::move(counters);
  mx.gaugesByName = std::move(gauges);
  mx.summariesByName = std::move(summaries);

  mx.exposition = startHTTP(options.host, options.port, extraRoutes);
  return mx;
}

template <typename M>
static typename M::mapped_type lookup(const std::shared_ptr<const M>& m, std::string_view name) {
  if (!m) return nullptr;
  auto it = m->find(name);
  return it == m->end() ? nullptr : it->second;
}

int Metrix::ExpositionPort() const { return exposition ? exposition->server->Port() : 0; }
bool Metrix::ExpositionEnded() const { return exposition && exposition->ended.load(); }

prometheus::Counter* Metrix::Counter(std::string_view name) const { return lookup(countersByName, name); }
prometheus::Gauge* Metrix::Gauge(std::string_view name) const { return lookup(gaugesByName, name); }
SumCountSummary* Metrix::Summary(std::string_view name) const { return lookup(summariesByName, name); }

}  // namespace kestrel::metrics
