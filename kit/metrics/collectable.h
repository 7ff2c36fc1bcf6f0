// Metrics that live beside the process-wide registry's own families and are
// exposed with them: a hook to attach any prometheus::Collectable, and a
// summary that keeps only its sum and count.
//
// prometheus-cpp's Summary feeds every observation into its quantile
// estimator even when it has no quantiles; with none to keep, the estimator
// never shrinks, so each Observe costs from about 0.6 us to several us as
// observations accumulate (measured on this machine). SumCountSummary is
// exposed exactly like a Summary without quantiles (TYPE summary, _count
// and _sum) at the cost of two atomic additions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

namespace kestrel::metrics {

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

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<prometheus::ClientMetric::Label> labels_;
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

}  // namespace kestrel::metrics
