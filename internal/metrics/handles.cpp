// The metric handles, looked up by their collector names once.
#include "internal/metrics/handles.h"

#include <string_view>

namespace kestrel::metrics {
namespace {

// Where a missing metric's updates go. One of each kind serves every
// missing name: nothing reads them, and they are registered nowhere.
Counter& detachedCounter() {
  // Built on the first miss and kept until the process exits, so handles can hold the reference
  // while the service runs; the language makes this first construction thread-safe.
  static Counter counter;
  return counter;
}

Gauge& detachedGauge() {
  static Gauge gauge;
  return gauge;
}

SumCountSummary& detachedSummary() {
  static SumCountSummary summary("detached", "");
  return summary;
}

// Falls back both when the name is absent and when it belongs to another type: with append_errors
// defined as a gauge, the counter lookup yields null and the detached counter is returned.
Counter& counter(const Metrix& m, std::string_view name) {
  Counter* found = m.Counter(name);
  return found != nullptr ? *found : detachedCounter();
}

Gauge& gauge(const Metrix& m, std::string_view name) {
  Gauge* found = m.Gauge(name);
  return found != nullptr ? *found : detachedGauge();
}

SumCountSummary& summary(const Metrix& m, std::string_view name) {
  SumCountSummary* found = m.Summary(name);
  return found != nullptr ? *found : detachedSummary();
}

}  // namespace

// The initialisers match the struct's fields by position, not by name. Swapping append_requests
// and append_errors would still compile, as both are counters, and would send each count to the
// other metric.
BufferMetrics BufferMetrics::From(const Metrix& m) {
  return {counter(m, "append_requests"), counter(m, "append_errors"),  summary(m, "append_delay"),
          counter(m, "flushes"),         summary(m, "flush_duration"), summary(m, "flush_requests")};
}

SenderMetrics SenderMetrics::From(const Metrix& m) { return {counter(m, "timeouts")}; }

RequestMetrics RequestMetrics::From(const Metrix& m) {
  return {gauge(m, "active_connections"), counter(m, "requests_counter"), summary(m, "requests_duration_seconds"),
          counter(m, "batch_requests"), summary(m, "batch_events")};
}

PushMetrics PushMetrics::From(const Metrix& m) { return {counter(m, "decompression_errors")}; }

ProducerMetrics ProducerMetrics::From(const Metrix& m) {
  // The two gauges at the end share a type, so only their order keeps events and megabytes apart.
  return {counter(m, "produce_requests"), counter(m, "produce_errors"), summary(m, "produce_delay"),
          gauge(m, "events_per_second"), gauge(m, "megabytes_per_second")};
}

TransactionMetrics TransactionMetrics::From(const Metrix& m) {
  return {counter(m, "transactions_committed"), counter(m, "transactions_aborted"),
          summary(m, "transaction_commit_delay"), gauge(m, "progress_index")};
}

FailoverMetrics FailoverMetrics::From(const Metrix& m) {
  return {counter(m, "failover_checks"), counter(m, "failover_check_errors")};
}

}  // namespace kestrel::metrics
