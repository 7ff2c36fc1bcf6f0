// The cost of one histogram observation on the delivery-report path:
// prometheus-cpp's Histogram (a mutex per Observe) against
// metrics::AtomicHistogram (relaxed atomic additions), alone and with a
// second thread observing at the same time (the scrape's Collect contends
// in the same way).
#include <benchmark/benchmark.h>

#include <prometheus/histogram.h>

#include "kit/metrics/collectable.h"

namespace {

const std::vector<double> kBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                  1,     2.5,    5,     10,   30,    60,   300, 900,  3600};

void BM_PrometheusHistogramObserve(benchmark::State& state) {
  static prometheus::Histogram histogram(kBounds);
  double v = 0.0001;
  for (auto _ : state) {
    histogram.Observe(v);
    v = v > 100 ? 0.0001 : v * 1.7;
  }
}
BENCHMARK(BM_PrometheusHistogramObserve)->Threads(1)->Threads(2);

void BM_AtomicHistogramObserve(benchmark::State& state) {
  static kestrel::metrics::AtomicHistogram histogram("bench_seconds", "", kBounds);
  double v = 0.0001;
  for (auto _ : state) {
    histogram.Observe(v);
    v = v > 100 ? 0.0001 : v * 1.7;
  }
}
BENCHMARK(BM_AtomicHistogramObserve)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
