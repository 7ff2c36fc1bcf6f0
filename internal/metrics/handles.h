// The components' metric handles: for each component, the metrics of the
// collector table it updates, as typed references built once from the
// Metrix at start-up, so that no update looks a name up or checks for a
// missing metric.
//
// The structs live here, beside the table whose names they map, and not in
// the components' headers: a component includes this header and no other
// component's, and the names are spelled in this directory only.
//
// A name that the configuration's metrics.collectors does not define (or
// defines with another type) gets a detached metric: it takes updates and
// is exposed nowhere, as if the update had not happened. That is decided
// here, once, where the handles are built.
#pragma once

#include "kit/metrics/collectable.h"
#include "kit/metrics/metrix.h"
#include "kit/metrics/series.h"

namespace kestrel::metrics {

// The buffer's appends and flushes (circular_buffer_*).
struct BufferMetrics {
  Counter& appendRequests;         // append_requests
  Counter& appendErrors;           // append_errors
  SumCountSummary& appendDelay;    // append_delay
  Counter& flushes;                // flushes
  SumCountSummary& flushDuration;  // flush_duration
  SumCountSummary& flushRequests;  // flush_requests

  static BufferMetrics From(const Metrix& m);
};

// The send path's innermost stage (kafka_streamer_timeouts).
struct SenderMetrics {
  Counter& timeouts;  // timeouts

  static SenderMetrics From(const Metrix& m);
};

// The requests around the send path, counted by its outermost stage.
struct RequestMetrics {
  Gauge& activeConnections;      // active_connections
  Counter& requests;             // requests_counter
  SumCountSummary& duration;     // requests_duration_seconds
  Counter& batchRequests;        // batch_requests
  SumCountSummary& batchEvents;  // batch_events

  static RequestMetrics From(const Metrix& m);
};

// The push transports.
struct PushMetrics {
  Counter& decompressionErrors;  // decompression_errors

  static PushMetrics From(const Metrix& m);
};

// The Kafka producer's sends (kafka_producer_*).
struct ProducerMetrics {
  Counter& requests;          // produce_requests
  Counter& errors;            // produce_errors
  SumCountSummary& delay;     // produce_delay
  Gauge& eventsPerSecond;     // events_per_second
  Gauge& megabytesPerSecond;  // megabytes_per_second

  static ProducerMetrics From(const Metrix& m);
};

// The exactly-once dispatcher's transactions (kafka_producer_*).
struct TransactionMetrics {
  Counter& committed;            // transactions_committed
  Counter& aborted;              // transactions_aborted
  SumCountSummary& commitDelay;  // transaction_commit_delay: seconds per commit
  Gauge& progressIndex;          // progress_index: the buffer index the last commit delivered up to

  static TransactionMetrics From(const Metrix& m);
};

// The failover monitor's passes (monitoring_loop_*).
struct FailoverMetrics {
  Counter& checks;       // failover_checks
  Counter& checkErrors;  // failover_check_errors

  static FailoverMetrics From(const Metrix& m);
};

}  // namespace kestrel::metrics
