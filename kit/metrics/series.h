// The counter and the gauge of the collector table (Metrix builds them):
// one series each, updated on striped cells (cells.h), so that the event
// loops' updates per request do not contend for one cache line. Each is a
// prometheus::Collectable attached beside the process registry, exposed as
// prometheus-cpp's own Counter and Gauge of one series would be: the same
// name, HELP, TYPE, label pairs and value.
#pragma once

#include <string>
#include <vector>

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "kit/metrics/cells.h"

namespace kestrel::metrics {

// A value that only grows; exposed from its construction, 0 included. Safe
// for concurrent use.
class Counter : public prometheus::Collectable {
 public:
  // A counter of no name, for updates that are exposed nowhere (a handle the
  // configuration leaves out, a test's).
  Counter() = default;
  Counter(std::string name, std::string help, std::vector<prometheus::ClientMetric::Label> labels = {});

  void Increment() { cells_.AddCount(1); }
  // A negative amount leaves the counter as it is.
  void Increment(double amount) {
    if (amount > 0) cells_.AddSum(amount);
  }
  double Value() const;

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const std::string name_{};
  const std::string help_{};
  const std::vector<prometheus::ClientMetric::Label> labels_{};
  // Increment() counts in the integer part, Increment(double) adds to the
  // sum; the value is both.
  StripedCells cells_;
};

// A value that goes up and down. Increment and Decrement are safe for
// concurrent use. Set is for a gauge that one thread sets (a rate, an
// index): it zeroes the cells and then stores the value, so an Increment
// made meanwhile may be lost or counted twice; Set and concurrent
// Increments on one gauge do not mix.
class Gauge : public prometheus::Collectable {
 public:
  // A gauge of no name, for updates that are exposed nowhere.
  Gauge() = default;
  Gauge(std::string name, std::string help, std::vector<prometheus::ClientMetric::Label> labels = {});

  void Increment() { cells_.AddCount(1); }
  void Decrement() { cells_.AddCount(~uint64_t{0}); }  // -1 modulo 2^64
  void Set(double value);
  double Value() const;

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const std::string name_{};
  const std::string help_{};
  const std::vector<prometheus::ClientMetric::Label> labels_{};
  // The value is what Set stored plus the cells' signed count.
  std::atomic<double> base_{0};
  StripedCells cells_;
};

}  // namespace kestrel::metrics
