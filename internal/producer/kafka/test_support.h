// Helpers shared by the Kafka producer's tests and benchmark: the
// producer's metrics, of the test's own and exposed nowhere, and a consumer
// that reads a topic back.
#pragma once

#include <librdkafka/rdkafka.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/metrics/handles.h"
#include "internal/producer/kafka/client.h"
#include "kit/metrics/metrix.h"
#include "kit/metrics/series.h"
#include "kit/sys/fd.h"

namespace kestrel::kafka::testing {

// The producer's five metrics, and the handles the producer gets of them
// (`m`).
struct Metrics {
  std::vector<std::shared_ptr<metrics::Counter>> counters;
  std::vector<std::shared_ptr<metrics::Gauge>> gauges;
  std::shared_ptr<metrics::SumCountSummary> delay;
  metrics::Metrix mx;
  metrics::ProducerMetrics m;

  // Without the summary, produce_delay counts into nothing (a configuration
  // may leave it out).
  explicit Metrics(bool withDelay = true) : mx(withMetrics(withDelay)), m(metrics::ProducerMetrics::From(mx)) {}

 private:
  metrics::Metrix withMetrics(bool withDelay) {
    metrics::Metrix out;
    auto counter = [&](const char* n) {
      return counters.emplace_back(std::make_shared<metrics::Counter>(n, "")).get();
    };
    auto gauge = [&](const char* n) { return gauges.emplace_back(std::make_shared<metrics::Gauge>(n, "")).get(); };
    using CounterMap = std::map<std::string, metrics::Counter*, std::less<>>;
    using GaugeMap = std::map<std::string, metrics::Gauge*, std::less<>>;
    using SummaryMap = std::map<std::string, metrics::SumCountSummary*, std::less<>>;
    out.countersByName = std::make_shared<const CounterMap>(
        CounterMap{{"produce_requests", counter("produce_requests")}, {"produce_errors", counter("produce_errors")}});
    out.gaugesByName = std::make_shared<const GaugeMap>(GaugeMap{
        {"events_per_second", gauge("events_per_second")}, {"megabytes_per_second", gauge("megabytes_per_second")}});
    SummaryMap summaries;
    if (withDelay) {
      delay = std::make_shared<metrics::SumCountSummary>("produce_delay", "delay");
      summaries["produce_delay"] = delay.get();
    }
    out.summariesByName = std::make_shared<const SummaryMap>(std::move(summaries));
    return out;
  }

 public:
  double Counter(const char* n) const { return mx.Counter(n)->Value(); }
  double Gauge(const char* n) const { return mx.Gauge(n)->Value(); }
  uint64_t DelayCount() const {
    auto families = mx.Summary("produce_delay")->Collect();
    return families.empty() ? 0 : families[0].metric[0].summary.sample_count;
  }
};

// Assigns partitions 0 to `partitions` - 1 of `topic` to the consumer `rk`,
// each from its beginning.
inline void AssignFromTheBeginning(rd_kafka_t* rk, const std::string& topic, int partitions) {
  rd_kafka_poll_set_consumer(rk);
  rd_kafka_topic_partition_list_t* assignment = rd_kafka_topic_partition_list_new(partitions);
  for (int p = 0; p < partitions; ++p) {
    rd_kafka_topic_partition_list_add(assignment, topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  }
  rd_kafka_assign(rk, assignment);
  rd_kafka_topic_partition_list_destroy(assignment);
}

// Reads every partition of `topic` from the start until `want` values came
// or `timeout` passed.
inline std::vector<std::string> ReadBack(const std::string& bootstrap, const std::string& topic, int partitions,
                                         size_t want, std::chrono::milliseconds timeout) {
  Result<ConfHandle> conf = BuildConf({{"bootstrap.servers", bootstrap},
                                       {"group.id", "kestrel-readback"},
                                       {"enable.auto.commit", "false"},
                                       {"log_level", "3"}});
  char errstr[512];
  KafkaHandle rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf->get(), errstr, sizeof errstr));
  std::vector<std::string> values;
  if (!rk) return values;
  (void)conf->release();
  AssignFromTheBeginning(rk.get(), topic, partitions);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (values.size() < want && std::chrono::steady_clock::now() < deadline) {
    rd_kafka_message_t* msg = rd_kafka_consumer_poll(rk.get(), 100);
    if (!msg) continue;
    if (!msg->err) values.emplace_back(static_cast<const char*>(msg->payload), msg->len);
    rd_kafka_message_destroy(msg);
  }
  rd_kafka_consumer_close(rk.get());
  return values;
}

// A loopback port on which nothing listens (bound, then released).
inline int ClosedPort() {
  const sys::Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return 0;
  }
  return ntohs(a.sin_port);
}

}  // namespace kestrel::kafka::testing
