// The counter and the gauge: their values summed from the cells, and their
// one series as the exposition prints it.
#include "kit/metrics/series.h"

#include <utility>

namespace kestrel::metrics {
namespace {

// Computes the current value of a Counter or Gauge from its striped cells and wraps it in a family
// with a single series. Updates only touch the cells; the summing is left to Value, which Collect
// calls at each collection before handing the result to this helper.
std::vector<prometheus::MetricFamily> oneSeries(const std::string& name, const std::string& help,
                                                const std::vector<prometheus::ClientMetric::Label>& labels,
                                                prometheus::MetricType type, double value) {
  prometheus::MetricFamily family;
  family.name = name;
  family.help = help;
  family.type = type;
  prometheus::ClientMetric metric;
  metric.label = labels;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(std::move(metric));
  return {std::move(family)};
}

}  // namespace

Counter::Counter(std::string name, std::string help, std::vector<prometheus::ClientMetric::Label> labels)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)) {}

// After Increment() and Increment(2) the count is 1 and the sum 2, giving 3.
double Counter::Value() const { return static_cast<double>(cells_.Count()) + cells_.Sum(); }

std::vector<prometheus::MetricFamily> Counter::Collect() const {
  return oneSeries(name_, help_, labels_, prometheus::MetricType::Counter, Value());
}

Gauge::Gauge(std::string name, std::string help, std::vector<prometheus::ClientMetric::Label> labels)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)) {}

// Clearing the cells drops earlier increments: after a count of -2, Set(0.1) reads exactly 0.1.
void Gauge::Set(double value) {
  cells_.Clear();
  base_.store(value, std::memory_order_relaxed);
}

// Three increments and five decrements leave 2^64 - 2 in the cells, which reads as -2.
double Gauge::Value() const {
  // The count read as signed: increments and decrements wrap modulo 2^64.
  return base_.load(std::memory_order_relaxed) + static_cast<double>(static_cast<int64_t>(cells_.Count()));
}

std::vector<prometheus::MetricFamily> Gauge::Collect() const {
  return oneSeries(name_, help_, labels_, prometheus::MetricType::Gauge, Value());
}

}  // namespace kestrel::metrics
