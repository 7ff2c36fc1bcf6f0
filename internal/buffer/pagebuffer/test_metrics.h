// What the page buffer's tests share: the append and flush metrics, of the
// test's own and exposed nowhere.
#pragma once

#include "internal/metrics/handles.h"
#include "kit/metrics/collectable.h"
#include "kit/metrics/series.h"

namespace kestrel::pagebuffer {

struct TestMetrics {
  metrics::Counter requests;
  metrics::Counter errors;
  metrics::Counter flushes;
  metrics::SumCountSummary delay{"d", "delay"};
  metrics::SumCountSummary flushDuration{"fd", "flush duration"};
  metrics::SumCountSummary flushRequests{"fr", "flush requests"};
  metrics::BufferMetrics mx{requests, errors, delay, flushes, flushDuration, flushRequests};
};

}  // namespace kestrel::pagebuffer
