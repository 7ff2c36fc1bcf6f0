// The built-in collector definitions.
#include "internal/metrics/collectors.h"

#include <string>
#include <vector>

namespace kestrel::metrics {
namespace {

// Holds the built-in metric definitions as a compile-time table and turns them into a list of
// Metric values for a registry's configuration. GetCollectors walks the rows in order and fills a
// new vector on each call, so a caller may change its list without touching the table. The handles
// built elsewhere in this directory find a metric by its name and type, so both columns must agree
// with the lookups there.
struct Entry {
  const char* name;
  const char* type;
  const char* ns;  // nullptr: the registry's default namespace
  const char* help;
};

// Keep each name unique even across namespaces, since the handles look it up bare: append_errors,
// not circular_buffer_append_errors. Renaming a row, or changing its type from counter to gauge,
// raises no error in that lookup; the handle falls back to a detached metric and its updates
// vanish from the exposition.
constexpr Entry kEntries[] = {
    {"requests_counter", "counter", nullptr, "Total requests counter on the microservice"},
    {"requests_duration_seconds", "summary", nullptr, "Total time spent serving requests"},
    {"requests_error_counter", "counter", nullptr, "Total requests error counter on the microservice"},
    {"active_connections", "gauge", nullptr, "Active incoming connections"},
    {"failover_checks", "counter", "monitoring_loop", "Total monitoring failover checks"},
    {"failover_check_errors", "counter", "monitoring_loop", "Total monitoring failover checks that failed"},
    {"append_requests", "counter", "circular_buffer", "Total buffer append requests processed"},
    {"append_errors", "counter", "circular_buffer", "Total number of errors trying to append data into the buffer"},
    {"append_delay", "summary", "circular_buffer", "Total time spent serving requests"},
    {"flushes", "counter", "circular_buffer",
     "Flushes of the buffer to stable storage (buffer.sync interval or always)"},
    {"flush_duration", "summary", "circular_buffer", "Time per flush of the buffer, in seconds"},
    {"flush_requests", "summary", "circular_buffer",
     "Acknowledgements answered per flush that had any (buffer.sync always)"},
    {"events_per_second", "gauge", "kafka_producer", "Total of events processed every seconds"},
    {"megabytes_per_second", "gauge", "kafka_producer", "Number of megabytes sent by second"},
    {"produce_requests", "counter", "kafka_producer", "Total produce requests sent to Kafka"},
    {"produce_errors", "counter", "kafka_producer", "Total number of errors trying to produce data into Kafka"},
    {"produce_delay", "summary", "kafka_producer", "Total time spent producing data into Kafka"},
    {"transactions_committed", "counter", "kafka_producer",
     "Kafka transactions committed (kafka.delivery exactly_once)"},
    {"transactions_aborted", "counter", "kafka_producer",
     "Kafka transactions aborted; their records are sent again (kafka.delivery exactly_once)"},
    {"transaction_commit_delay", "summary", "kafka_producer", "Time per transaction commit, in seconds"},
    {"progress_index", "gauge", "kafka_producer",
     "The buffer index up to which the last committed transaction delivered (kafka.delivery exactly_once)"},
    {"timeouts", "counter", "kafka_streamer", "Total number of timeouts (we return the control to caller earlier)"},
    {"batch_requests", "counter", nullptr, "Total batch requests whose events reached the send path"},
    {"batch_events", "summary", nullptr, "Events per batch request"},
    {"decompression_errors", "counter", nullptr,
     "Total request bodies refused in decompression: damaged, or past the body limit once decompressed"},
};

}  // namespace

std::vector<Metric> GetCollectors() {
  std::vector<Metric> list;
  list.reserve(std::size(kEntries));
  // Metric takes help before type, the reverse of Entry, and both are plain text here, so a swap
  // would still compile. The null check keeps a null pointer out of the namespace:
  // requests_counter has none of its own, while failover_checks passes monitoring_loop.
  for (const Entry& e : kEntries) list.push_back(Metric{e.name, e.help, e.type, e.ns != nullptr ? e.ns : "", {}});
  return list;
}

}  // namespace kestrel::metrics
