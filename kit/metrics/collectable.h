// The process-wide registry, and metrics that live beside its own families
// and are exposed with them: a hook to attach any prometheus::Collectable, a
// summary that keeps only its sum and count, and a gauge read at scrape time.
// For components that register metrics of their own without the whole
// Metrix (library kestrel_metrics_registry).
//
// prometheus-cpp's Summary feeds every observation into its quantile
// estimator even when it has no quantiles; with none to keep, the estimator
// never shrinks, so each Observe costs from about 0.6 us to several us as
// observations accumulate (measured on this machine). SumCountSummary is
// exposed exactly like a Summary without quantiles (TYPE summary, _count
// and _sum) at the cost of two atomic additions to the calling thread's
// own cell (cells.h), so that the event loops do not contend for a line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "kit/metrics/cells.h"

namespace kestrel::metrics {

// The process-wide registry: everything in it is exposed on "/metrics".
std::shared_ptr<prometheus::Registry> DefaultRegistry();

// Exposes the families of `collectable` after the registry's own, in the
// order attached, for as long as the process runs.
void AttachToDefaultRegistry(std::shared_ptr<const prometheus::Collectable> collectable);

// A summary without quantiles and without labels. It is absent from the
// exposition until its first observation. Safe for concurrent use; a scrape
// may see the count and the sum of slightly different moments.
class SumCountSummary : public prometheus::Collectable {
 public:
  SumCountSummary(std::string name, std::string help);
  // One series carrying these label pairs.
  SumCountSummary(std::string name, std::string help, std::vector<prometheus::ClientMetric::Label> labels);

  void Observe(double value);
  // `count` observations whose values add up to `sum` (a batch's time, for
  // the events it carried).
  void ObserveMany(double sum, uint64_t count);

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<prometheus::ClientMetric::Label> labels_;
  StripedCells cells_;
};

// A histogram without labels whose observations cost two relaxed atomic
// additions and no lock (prometheus-cpp's Histogram takes a mutex per
// Observe, which the scrape contends for). `bounds` are the buckets' upper
// bounds, ascending; the +Inf bucket is added. Exposed from the start, with
// zero counts. A scrape may see the buckets, the count and the sum of
// slightly different moments.
class AtomicHistogram : public prometheus::Collectable {
 public:
  AtomicHistogram(std::string name, std::string help, std::vector<double> bounds);

  void Observe(double value);

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<double> bounds_;
  // One count per bucket (not cumulative), the last for values past every
  // bound.
  const std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// A gauge without labels whose value is read when the registry is collected
// (a size that another component already keeps, such as the buffer's).
// `read` runs on the scraping thread and must be safe to call from it.
class CallbackGauge : public prometheus::Collectable {
 public:
  CallbackGauge(std::string name, std::string help, std::function<double()> read);

  std::vector<prometheus::MetricFamily> Collect() const override;

 protected:
  CallbackGauge(std::string name, std::string help, std::function<double()> read, prometheus::MetricType type);

 private:
  const std::string name_;
  const std::string help_;
  const std::function<double()> read_;
  const prometheus::MetricType type_ = prometheus::MetricType::Gauge;
};

// The same for a count that another component keeps and that only grows
// (exposed with TYPE counter).
class CallbackCounter : public CallbackGauge {
 public:
  CallbackCounter(std::string name, std::string help, std::function<double()> read)
      : CallbackGauge(std::move(name), std::move(help), std::move(read), prometheus::MetricType::Counter) {}
};

}  // namespace kestrel::metrics
