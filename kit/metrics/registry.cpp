// The process-wide metrics registry, and the collectables attached to it.
#include "kit/metrics/collectable.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <prometheus/registry.h>

#include "kit/sys/mutex.h"

namespace kestrel::metrics {

namespace {

// A registry that also collects the attached collectables, so that one
// Collect() of the process registry yields everything exposed.
class ProcessRegistry : public prometheus::Registry {
 public:
  // Yields the registry's own families first, then those attached, in order of attachment;
  // families of the same name are not merged. The mutex is held while each collectable collects,
  // so a slow one delays Attach, and none may attach another from its own Collect: that would need
  // the same mutex and change the vector being walked.
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> families = Registry::Collect();
    sys::MutexLock lock(attachedMu_);
    for (const auto& c : attached_) {
      for (auto& f : c->Collect()) families.push_back(std::move(f));
    }
    return families;
  }

  // Nothing removes an entry, so a collectable lives as long as the registry, and attaching it
  // twice exposes it twice.
  void Attach(std::shared_ptr<const prometheus::Collectable> c) {
    sys::MutexLock lock(attachedMu_);
    attached_.push_back(std::move(c));
  }

 private:
  // Mutable because the const Collect locks it.
  mutable sys::Mutex attachedMu_;
  std::vector<std::shared_ptr<const prometheus::Collectable>> attached_ GUARDED_BY(attachedMu_);
};

// Built on first use, which the language makes thread-safe, so it can be called during the static
// initialisation of other files.
std::shared_ptr<ProcessRegistry> processRegistry() {
  static const auto registry = std::make_shared<ProcessRegistry>();
  return registry;
}

}  // namespace

// The base type hides Attach, but Collect is virtual, so a caller collecting through this pointer
// still gets the attached families.
std::shared_ptr<prometheus::Registry> DefaultRegistry() { return processRegistry(); }

void AttachToDefaultRegistry(std::shared_ptr<const prometheus::Collectable> collectable) {
  processRegistry()->Attach(std::move(collectable));
}

SumCountSummary::SumCountSummary(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

SumCountSummary::SumCountSummary(std::string name, std::string help,
                                 std::vector<prometheus::ClientMetric::Label> labels)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)) {}

void SumCountSummary::Observe(double value) { ObserveMany(value, 1); }

// `sum` is the total of `count` observations, not a value to be multiplied by it.
void SumCountSummary::ObserveMany(double sum, uint64_t count) { cells_.Add(count, sum); }

std::vector<prometheus::MetricFamily> SumCountSummary::Collect() const {
  const uint64_t count = cells_.Count();
  // Without observations there is no family at all, not even HELP and TYPE. The sum is read later
  // than the count, so an observation made in between can show in the sum alone.
  if (count == 0) return {};
  prometheus::MetricFamily family;
  family.name = name_;
  family.help = help_;
  family.type = prometheus::MetricType::Summary;
  prometheus::ClientMetric metric;
  metric.label = labels_;
  metric.summary.sample_count = count;
  metric.summary.sample_sum = cells_.Sum();
  family.metric.push_back(std::move(metric));
  return {std::move(family)};
}

// `bounds` must be in ascending order, as Observe searches it by bisection. The extra slot counts
// values above the last bound. The size is taken from the member because the parameter has been
// moved from by then.
AtomicHistogram::AtomicHistogram(std::string name, std::string help, std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

void AtomicHistogram::Observe(double value) {
  // Prometheus buckets are "less than or equal": the first bound not below
  // the value.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  // With bounds 0.25 and 1, the value 0.25 goes to slot 0 and 7 to slot 2, the extra one.
  counts_[static_cast<size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

std::vector<prometheus::MetricFamily> AtomicHistogram::Collect() const {
  prometheus::MetricFamily family;
  family.name = name_;
  family.help = help_;
  family.type = prometheus::MetricType::Histogram;
  prometheus::ClientMetric metric;
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    metric.histogram.bucket.push_back(
        {cumulative, i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity()});
  }
  // Taken from the buckets just read rather than a counter of its own, so it equals the +Inf
  // bucket even while Observe runs.
  metric.histogram.sample_count = cumulative;
  metric.histogram.sample_sum = sum_.load(std::memory_order_relaxed);
  family.metric.push_back(std::move(metric));
  return {std::move(family)};
}

CallbackGauge::CallbackGauge(std::string name, std::string help, std::function<double()> read)
    : name_(std::move(name)), help_(std::move(help)), read_(std::move(read)) {}

CallbackGauge::CallbackGauge(std::string name, std::string help, std::function<double()> read,
                             prometheus::MetricType type)
    : name_(std::move(name)), help_(std::move(help)), read_(std::move(read)), type_(type) {}

// Calls read_ anew at each collection, on the collecting thread and, once attached, under the
// registry's mutex, so read_ should be quick.
std::vector<prometheus::MetricFamily> CallbackGauge::Collect() const {
  prometheus::MetricFamily family;
  family.name = name_;
  family.help = help_;
  family.type = type_;
  prometheus::ClientMetric metric;
  // The value must go into the member that belongs to the type; types other than Counter are
  // written as a gauge.
  if (type_ == prometheus::MetricType::Counter) {
    metric.counter.value = read_();
  } else {
    metric.gauge.value = read_();
  }
  family.metric.push_back(std::move(metric));
  return {std::move(family)};
}

}  // namespace kestrel::metrics
