// The metric handles: each one updates the metric of the collector table
// that its name says, under the name the table exposes; a name the
// configuration leaves out (or gives another type) takes updates that land
// nowhere.
#include "internal/metrics/handles.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/metrics/collectors.h"
#include "kit/metrics/exposition.h"

namespace kestrel::metrics {
namespace {

bool hasLine(const std::string& exposition, const std::string& line) {
  return ("\n" + exposition).find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricHandles, EachUpdatesTheTableMetricOfItsName) {
  const Options options{.metricsNamespace = "t", .collectors = GetCollectors(), .host = "127.0.0.1", .port = "0"};
  Result<Metrix> made = Metrix::New(options, nullptr);
  ASSERT_TRUE(made) << made.error().Text();

  const BufferMetrics q = BufferMetrics::From(*made);
  const SenderMetrics sender = SenderMetrics::From(*made);
  const RequestMetrics r = RequestMetrics::From(*made);
  const PushMetrics push = PushMetrics::From(*made);
  const ProducerMetrics p = ProducerMetrics::From(*made);
  const FailoverMetrics f = FailoverMetrics::From(*made);
  const TransactionMetrics t = TransactionMetrics::From(*made);
  // A value of its own for each, so that two handles swapped show.
  const struct Case {
    std::function<void()> update;
    const char* line;
  } cases[] = {
      {[&] { q.appendRequests.Increment(1); }, "circular_buffer_append_requests 1"},
      {[&] { q.appendErrors.Increment(2); }, "circular_buffer_append_errors 2"},
      {[&] { q.appendDelay.Observe(3); }, "circular_buffer_append_delay_sum 3"},
      {[&] { q.flushes.Increment(4); }, "circular_buffer_flushes 4"},
      {[&] { q.flushDuration.Observe(5); }, "circular_buffer_flush_duration_sum 5"},
      {[&] { q.flushRequests.Observe(6); }, "circular_buffer_flush_requests_sum 6"},
      {[&] { sender.timeouts.Increment(7); }, "kafka_streamer_timeouts 7"},
      {[&] { r.activeConnections.Set(8); }, "t_active_connections 8"},
      {[&] { r.requests.Increment(9); }, "t_requests_counter 9"},
      {[&] { r.duration.Observe(10); }, "t_requests_duration_seconds_sum 10"},
      {[&] { r.batchRequests.Increment(11); }, "t_batch_requests 11"},
      {[&] { r.batchEvents.Observe(12); }, "t_batch_events_sum 12"},
      {[&] { push.decompressionErrors.Increment(13); }, "t_decompression_errors 13"},
      {[&] { p.requests.Increment(14); }, "kafka_producer_produce_requests 14"},
      {[&] { p.errors.Increment(15); }, "kafka_producer_produce_errors 15"},
      {[&] { p.delay.Observe(16); }, "kafka_producer_produce_delay_sum 16"},
      {[&] { p.eventsPerSecond.Set(17); }, "kafka_producer_events_per_second 17"},
      {[&] { p.megabytesPerSecond.Set(18); }, "kafka_producer_megabytes_per_second 18"},
      {[&] { f.checks.Increment(19); }, "monitoring_loop_failover_checks 19"},
      {[&] { f.checkErrors.Increment(20); }, "monitoring_loop_failover_check_errors 20"},
      {[&] { t.committed.Increment(21); }, "kafka_producer_transactions_committed 21"},
      {[&] { t.aborted.Increment(22); }, "kafka_producer_transactions_aborted 22"},
      {[&] { t.commitDelay.Observe(23); }, "kafka_producer_transaction_commit_delay_sum 23"},
      {[&] { t.progressIndex.Set(24); }, "kafka_producer_progress_index 24"},
  };
  for (const Case& c : cases) c.update();
  const std::string text = Expose();
  for (const Case& c : cases) EXPECT_TRUE(hasLine(text, c.line)) << c.line << "\n" << text;
}

// A configuration whose list keeps append_requests and defines
// append_errors as a gauge: the buffer's other handles count into nothing,
// and none of their updates reaches a metric the list defines.
TEST(MetricHandles, AMetricTheListLacksTakesUpdatesThatLandNowhere) {
  Counter requests;
  Gauge errorsAsGauge;
  Metrix m;
  m.countersByName = std::make_shared<const std::map<std::string, Counter*, std::less<>>>(
      std::map<std::string, Counter*, std::less<>>{{"append_requests", &requests}});
  m.gaugesByName = std::make_shared<const std::map<std::string, Gauge*, std::less<>>>(
      std::map<std::string, Gauge*, std::less<>>{{"append_errors", &errorsAsGauge}});

  const BufferMetrics q = BufferMetrics::From(m);
  q.appendRequests.Increment();
  q.appendErrors.Increment(5);
  q.appendDelay.Observe(1);
  q.flushes.Increment(7);
  q.flushDuration.Observe(1);
  q.flushRequests.Observe(1);
  EXPECT_EQ(requests.Value(), 1);
  EXPECT_EQ(errorsAsGauge.Value(), 0);

  // A Metrix without any of them (what a test or a tool passes).
  const ProducerMetrics p = ProducerMetrics::From(Metrix{});
  p.requests.Increment();
  p.eventsPerSecond.Set(3);
  p.delay.Observe(1);
  EXPECT_EQ(requests.Value(), 1);
  EXPECT_EQ(errorsAsGauge.Value(), 0);
}

}  // namespace
}  // namespace kestrel::metrics
