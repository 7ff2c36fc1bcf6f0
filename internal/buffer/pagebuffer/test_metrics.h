// What the page buffer's tests share: the append and flush metrics, in a
// registry of the test's own.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include "internal/metrics/handles.h"
#include "kit/metrics/collectable.h"

namespace kestrel::pagebuffer {

struct TestMetrics {
  prometheus::Registry registry;
  prometheus::Counter& requests = prometheus::BuildCounter().Name("r").Register(registry).Add({});
  prometheus::Counter& errors = prometheus::BuildCounter().Name("e").Register(registry).Add({});
  prometheus::Counter& flushes = prometheus::BuildCounter().Name("f").Register(registry).Add({});
  metrics::SumCountSummary delay{"d", "delay"};
  metrics::SumCountSummary flushDuration{"fd", "flush duration"};
  metrics::SumCountSummary flushRequests{"fr", "flush requests"};
  metrics::BufferMetrics mx{requests, errors, delay, flushes, flushDuration, flushRequests};
};

}  // namespace kestrel::pagebuffer
