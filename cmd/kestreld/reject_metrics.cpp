// The rejects family, attached to the process-wide registry.
#include "cmd/kestreld/reject_metrics.h"

#include <string>
#include <utility>

#include "kit/metrics/collectable.h"

namespace kestrel::kestreld {
namespace {

// Prometheus families are built here at scrape time from counters that other parts of the process
// keep. Both collectables hold no totals of their own: a Collect call makes a fresh family, reads
// the current counts into it and moves it out. The two functions at the end wrap the sources in a
// collectable and attach that to the default registry, after which the scrapes drive the reads.
class RejectFamily final : public prometheus::Collectable {
 public:
  RejectFamily(const service::RejectCounts& rejects, std::shared_ptr<const httpserver::ConnectionCounts> counts)
      : rejects_(rejects), counts_(std::move(counts)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily family;
    family.name = "http_push_rejected";
    family.help = "Push requests refused or dropped, by reason (a batch counts once)";
    family.type = prometheus::MetricType::Counter;
    auto add = [&family](std::string_view reason, double value) {
      prometheus::ClientMetric metric;
      metric.label.push_back({"reason", std::string(reason)});
      metric.counter.value = value;
      family.metric.push_back(std::move(metric));
    };
    // The index serves as the enum value and as the position in kRejectLabels, so the enumerators
    // must run from 0 without gaps, in the order of the labels.
    for (std::size_t i = 0; i < service::kRejectReasons; ++i) {
      auto value = static_cast<double>(rejects_.Of(static_cast<service::Reject>(i)));
      // Bodies past the limit as sent never reach a handler: the listener
      // answers them.
      if (static_cast<service::Reject>(i) == service::Reject::kTooLarge) {
        // Adds to the handlers' own count: 3 refused by them and 2 by the listener show as 5. The
        // relaxed load is enough for a lone counter, but the reasons of one scrape are no joint
        // snapshot.
        value += static_cast<double>(counts_->tooLarge.load(std::memory_order_relaxed));
      }
      add(service::kRejectLabels[i], value);
    }
    // These two have no service::Reject value, so their labels are spelled here; neither may also
    // appear in kRejectLabels, or the family would carry two series with the same label.
    add("aborted", static_cast<double>(counts_->aborted.load(std::memory_order_relaxed)));
    add("refused_connection", static_cast<double>(counts_->refused.load(std::memory_order_relaxed)));
    return {std::move(family)};
  }

 private:
  const service::RejectCounts& rejects_;
  // Shared ownership keeps the counts readable for as long as this collectable exists. Collect
  // dereferences the pointer unchecked, so it must not be null.
  const std::shared_ptr<const httpserver::ConnectionCounts> counts_;
};

class RejectedRecordsFamily final : public prometheus::Collectable {
 public:
  explicit RejectedRecordsFamily(const producer::SetAside& setAside) : setAside_(setAside) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily family;
    family.name = "kafka_producer_rejected_records";
    family.help = "Records Kafka refuses for good, set aside in the rejected-records store, by reason";
    family.type = prometheus::MetricType::Counter;
    for (std::size_t i = 0; i < producer::kRecordReasons; ++i) {
      prometheus::ClientMetric metric;
      metric.label.push_back({"reason", std::string(producer::kRecordReasonLabels[i])});
      metric.counter.value = static_cast<double>(setAside_.Count(static_cast<producer::RecordReason>(i)));
      family.metric.push_back(std::move(metric));
    }
    return {std::move(family)};
  }

 private:
  const producer::SetAside& setAside_;
};

}  // namespace

void ExposeRejectedRecords(const producer::SetAside& setAside) {
  metrics::AttachToDefaultRegistry(std::make_shared<RejectedRecordsFamily>(setAside));
}

void ExposeRejects(const service::RejectCounts& rejects, std::shared_ptr<const httpserver::ConnectionCounts> counts) {
  metrics::AttachToDefaultRegistry(std::make_shared<RejectFamily>(rejects, std::move(counts)));
}

}  // namespace kestrel::kestreld
