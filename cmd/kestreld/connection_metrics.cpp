// The main listener's connection metrics, attached to the process-wide
// registry and read at every scrape.
#include "cmd/kestreld/connection_metrics.h"

#include "kit/metrics/collectable.h"

namespace kestrel::kestreld {

// Registers a gauge and two counters whose callbacks load the listener's atomics when they are
// called. Each callback holds its own copy of the shared_ptr, so the counts stay alive as long as
// the metric does, even after the caller drops its reference. The loads are relaxed because each
// number stands alone; values read in one scrape need not belong to the same instant.
void ExposeConnectionMetrics(const std::shared_ptr<const httpserver::ConnectionCounts>& counts) {
  metrics::AttachToDefaultRegistry(std::make_shared<metrics::CallbackGauge>(
      "http_server_connections_open", "Connections the main listener keeps open",
      [counts] { return static_cast<double>(counts->open.load(std::memory_order_relaxed)); }));
  metrics::AttachToDefaultRegistry(std::make_shared<metrics::CallbackCounter>(
      "http_server_connections_refused",
      "Connections the main listener closed at accept because general.max_connections were open",
      [counts] { return static_cast<double>(counts->refused.load(std::memory_order_relaxed)); }));
  metrics::AttachToDefaultRegistry(std::make_shared<metrics::CallbackCounter>(
      "http_server_requests_aborted",
      "Requests the main listener dropped without an answer (an append or a sync the buffer refused)",
      [counts] { return static_cast<double>(counts->aborted.load(std::memory_order_relaxed)); }));
}

}  // namespace kestrel::kestreld
