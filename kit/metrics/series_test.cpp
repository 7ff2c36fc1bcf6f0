// The striped counter, gauge and summary: concurrent updates add up exactly,
// and a gauge's Set replaces what increments made.
#include "kit/metrics/series.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kit/metrics/collectable.h"

namespace kestrel::metrics {
namespace {

// More threads than cells, so that some share one; every value added is
// exact in binary, so the totals must be exact too.
TEST(StripedMetrics, ConcurrentUpdatesAddUpExactly) {
  constexpr int kThreads = static_cast<int>(kCellCount) + 8;
  constexpr int kUpdates = 20000;
  Counter counter("st_counter", "c");
  Gauge gauge("st_gauge", "g");
  SumCountSummary summary("st_summary", "s");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kUpdates; ++i) {
        counter.Increment();
        counter.Increment(0.5);
        gauge.Increment();
        if (i % 4 != 0) gauge.Decrement();
        summary.Observe(0.25);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  constexpr double kTotal = static_cast<double>(kThreads) * kUpdates;
  EXPECT_EQ(counter.Value(), kTotal * 1.5);
  EXPECT_EQ(gauge.Value(), kTotal / 4);
  const auto families = summary.Collect();
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].metric.at(0).summary.sample_count, static_cast<uint64_t>(kTotal));
  EXPECT_EQ(families[0].metric.at(0).summary.sample_sum, kTotal * 0.25);
}

TEST(StripedMetrics, GaugeGoesBelowZeroAndSetReplacesItsValue) {
  Gauge gauge;
  for (int i = 0; i < 3; ++i) gauge.Increment();
  for (int i = 0; i < 5; ++i) gauge.Decrement();
  EXPECT_EQ(gauge.Value(), -2);
  gauge.Set(0.1);
  EXPECT_EQ(gauge.Value(), 0.1) << "the set value itself, not one rounded through the earlier count";
  gauge.Increment();
  EXPECT_EQ(gauge.Value(), 0.1 + 1);
}

TEST(StripedMetrics, CounterIgnoresANegativeAmount) {
  Counter counter;
  counter.Increment(2);
  counter.Increment(-1);
  EXPECT_EQ(counter.Value(), 2);
}

}  // namespace
}  // namespace kestrel::metrics
