// Kafka producer throughput: 300-byte values produced asynchronously into
// kafka-peer through our Producer (metrics, sampled
// delivery record, delivery thread) against librdkafka's own asynchronous
// producer with the same properties, in the same run and against the same
// peer. Both keep at most kWindow records in flight, as dispatcher slots do.
//
// Run: build-kafka/bench/kafka_bench (it starts build-kafka/tools/kafka-peer).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "internal/avro/binary.h"
#include "internal/buffer/pagebuffer/pagebuffer.h"
#include "internal/dispatcher/dispatcher.h"
#include "internal/producer/kafka/producer.h"
#include "internal/producer/kafka/test_support.h"
#include "internal/record/shape.h"
#include "kit/sys/fd.h"
#include "tools/peer_process.h"

namespace kestrel::kafka {
namespace {

constexpr int64_t kWindow = 10'000;
const std::string kValue(300, 'v');

tools::PeerProcess& peer() {
  static std::optional<tools::PeerProcess> p = [] {
    auto r = tools::PeerProcess::Start(KAFKA_PEER, {"-topic", "bench", "-partitions", "3"});
    if (!r) {
      std::fprintf(stderr, "kafka-peer: %s\n", r.error().Text().c_str());
      std::exit(1);
    }
    return std::optional<tools::PeerProcess>(std::move(r).value());
  }();
  return *p;
}

Options benchSettings(int lingerMs) {
  Options o;
  o.acks = 1;
  o.lingerMs = lingerMs;
  o.brokers = {peer().Bootstrap()};
  return o;
}

void waitBelow(const std::atomic<int64_t>& inFlight, int64_t limit) {
  while (inFlight.load(std::memory_order_acquire) >= limit) std::this_thread::yield();
}

// Our producer on the peer, with a logger that writes to /dev/null. When it
// cannot be made the benchmark is marked skipped and `producer` is null.
struct OurProducer {
  OurProducer(benchmark::State& state, const Options& s, const metrics::ProducerMetrics& m) {
    auto p = Producer::New(s, "bench", m);
    if (p) {
      producer = std::move(p).value();
    } else {
      state.SkipWithError(p.error().Text().c_str());
    }
  }

  sys::Fd devnull{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  logger::Logger log = logger::Logger::ToFd(devnull.get(), logger::Level::kInfo);
  std::unique_ptr<Producer> producer;  // destroyed first: it may still log
};

class Counting final : public producer::Delivery {
 public:
  void Delivered(Error err) override {
    if (err) failed.fetch_add(1, std::memory_order_relaxed);
    inFlight.fetch_sub(1, std::memory_order_release);
  }
  std::atomic<int64_t> inFlight{0};
  std::atomic<int64_t> failed{0};
};

void BM_OurProducerAsync(benchmark::State& state) {
  const Options s = benchSettings(static_cast<int>(state.range(0)));
  testing::Metrics metrics(state.range(1) != 0);
  OurProducer our(state, s, metrics.m);
  if (!our.producer) return;
  const auto value = std::span(reinterpret_cast<const uint8_t*>(kValue.data()), kValue.size());
  Counting done;
  for (auto _ : state) {
    waitBelow(done.inFlight, kWindow);
    done.inFlight.fetch_add(1, std::memory_order_relaxed);
    our.producer->ProduceAsync(our.log, value, done);
  }
  waitBelow(done.inFlight, 1);
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(done.failed.load());
}

std::atomic<int64_t> rawInFlight{0};
void rawDelivered(rd_kafka_t*, const rd_kafka_message_t*, void*) {
  rawInFlight.fetch_sub(1, std::memory_order_release);
}

void BM_RawLibrdkafkaAsync(benchmark::State& state) {
  const Options s = benchSettings(static_cast<int>(state.range(0)));
  Result<ConfHandle> conf = BuildConf(ClientProperties(s, "bench-host"));
  rd_kafka_conf_set_dr_msg_cb(conf->get(), &rawDelivered);
  Result<KafkaHandle> rk = Connect(std::move(conf).value());
  if (!rk) {
    state.SkipWithError(rk.error().Text().c_str());
    return;
  }
  std::atomic<bool> polling{true};
  std::thread poller([&] {
    while (polling.load()) rd_kafka_poll(rk->get(), 100);
  });
  const int64_t window = state.range(1) > 0 ? state.range(1) : kWindow;
  for (auto _ : state) {
    waitBelow(rawInFlight, window);
    rawInFlight.fetch_add(1, std::memory_order_relaxed);
    if (rd_kafka_producev(rk->get(), RD_KAFKA_V_TOPIC("bench"),
                          RD_KAFKA_V_VALUE(const_cast<char*>(kValue.data()), kValue.size()), RD_KAFKA_V_END)) {
      rawInFlight.fetch_sub(1);
    }
  }
  waitBelow(rawInFlight, 1);
  state.SetItemsProcessed(state.iterations());
  polling.store(false);
  poller.join();
}

// The relay's own path: items waiting in the buffer (a fresh one in a
// temporary directory) drained into the peer by the dispatcher with 1 000
// slots and linger 5 ms, from Subscribe until every send has reported.
// Compare with BM_RawLibrdkafkaAsync/5 (the client alone, same peer).
// Arg 0: bare values, no key, no headers (the default). Arg 1: each record
// keyed by a long read from behind a 290-byte string, two fixed headers and
// the registry frame.
void BM_RelayBufferToPeer(benchmark::State& state) {
  constexpr int64_t kItems = 300'000;
  constexpr int32_t kSlots = 1'000;
  const bool shaped = state.range(0) == 1;
  Options s = benchSettings(5);
  record::Shape shape;
  if (shaped) {
    s.headers = {{"source", "kestrel"}, {"env", "bench"}};
    Result<record::Shape> made =
        record::Shape::New({.registryId = 4242, .keyField = "ab"}, R"({"type": "record", "name": "E", "fields": [
        {"name": "ah", "type": "string"}, {"name": "ab", "type": "long"}]})");
    if (!made) {
      state.SkipWithError(made.error().Text().c_str());
      return;
    }
    shape = std::move(made).value();
  }
  testing::Metrics metrics(true);
  OurProducer our(state, s, metrics.m);
  if (!our.producer) return;
  for (auto _ : state) {
    const std::string dir = std::filesystem::temp_directory_path() / ("relay_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto buffer = pagebuffer::PageBuffer::New(dir, kestrel::metrics::BufferMetrics::From(metrics.mx));
    if (!buffer) {
      state.SkipWithError(buffer.error().Text().c_str());
      return;
    }
    std::string datum;
    for (int64_t i = 0; i < kItems; ++i) {
      if (!shaped) {
        (void)(*buffer)->Enqueue(kValue);
        continue;
      }
      datum.clear();
      avro::AppendBytes(&datum, std::string_view(kValue).substr(0, 290));
      avro::AppendLong(&datum, i);
      (void)(*buffer)->Enqueue(datum);
    }
    auto d = dispatcher::Dispatcher::New(dispatcher::DispatcherDeps{kSlots, *our.producer, our.log, **buffer, shape});
    const double before = metrics.Counter("produce_requests");
    const auto start = std::chrono::steady_clock::now();
    (void)(*buffer)->Subscribe((*d)->Callback());
    while ((*buffer)->Size() > 0 || metrics.Counter("produce_requests") - before < kItems) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    (*d)->WaitIdle();  // every send has reported
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    (*buffer)->FreeSubscribe();
    state.counters["failed"] = metrics.Counter("produce_errors");
    buffer->reset();
    std::filesystem::remove_all(dir);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(BM_RelayBufferToPeer)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// Args: linger.ms, and records in flight at most (0: kWindow).
BENCHMARK(BM_RawLibrdkafkaAsync)
    ->Args({0, 0})
    ->Args({5, 0})
    ->Args({5, 1000})
    ->Iterations(300'000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Args: linger.ms, and whether produce_delay (a prometheus-cpp Summary without
// quantiles) is kept.
BENCHMARK(BM_OurProducerAsync)
    ->Args({0, 1})
    ->Args({5, 1})
    ->Args({0, 0})
    ->Args({5, 0})
    ->Iterations(300'000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrel::kafka

BENCHMARK_MAIN();
