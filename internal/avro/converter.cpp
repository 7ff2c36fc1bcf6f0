// The Converter: the codec plus the encoding metrics.
#include "internal/avro/converter.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kit/metrics/collectable.h"
#include "kit/metrics/series.h"

namespace kestrel::avro {

namespace {

constexpr std::string_view kNamespace = "avro_converter";

std::string exposedName(std::string_view name) { return std::string(kNamespace) + "_" + std::string(name); }

// A counter attached to the process registry at its first update, so that
// it stays out of the exposition until then (the errors counter of a
// converter that never failed shows nothing).
class LazyCounter {
 public:
  LazyCounter(std::string name, std::string help)
      : counter_(std::make_shared<metrics::Counter>(std::move(name), std::move(help))) {}

  void Increment() {
    std::call_once(attached_, [this] { metrics::AttachToDefaultRegistry(counter_); });
    counter_->Increment();
  }

 private:
  const std::shared_ptr<metrics::Counter> counter_;
  std::once_flag attached_;
};

// The delay summary keeps only its sum and count (see SumCountSummary for
// why it is not a prometheus::Summary). It is made and attached to the
// process registry once; every Converter shares it, as it shares the
// counters.
std::shared_ptr<metrics::SumCountSummary> delaySummary() {
  static const auto summary = [] {
    auto s = std::make_shared<metrics::SumCountSummary>(exposedName("avro_encode_delay"),
                                                        "Total time spent encoding into Avro.");
    metrics::AttachToDefaultRegistry(s);
    return s;
  }();
  return summary;
}

}  // namespace

// One set for the process: every Converter shares it.
struct Converter::Metrics {
  LazyCounter requests{exposedName("avro_encode_requests"), "Total avro encoding requests processed."};
  LazyCounter errors{exposedName("avro_encode_errors"), "Total number of errors trying to encoding data into Avro."};
  std::shared_ptr<metrics::SumCountSummary> delay = delaySummary();

  static std::shared_ptr<Metrics> Shared() {
    static const auto metrics = std::make_shared<Metrics>();
    return metrics;
  }
};

Converter::Converter(std::shared_ptr<const Codec> codec, std::shared_ptr<Metrics> metrics)
    : codec_(std::move(codec)), metrics_(std::move(metrics)) {}

Result<Converter> Converter::New(std::string_view schema) {
  Result<std::unique_ptr<const Codec>> codec = Codec::Compile(schema);
  if (!codec) return Error::Wrap("could not create Avro codec", codec.error());
  return Converter(std::move(*codec), Metrics::Shared());
}

Result<std::string> Converter::Encode(const event::Event& event) const {
  std::string datum;
  if (Error err = EncodeTo(event, &datum)) return err;
  return datum;
}

Error Converter::EncodeTo(const event::Event& event, std::string* datum) const {
  auto start = std::chrono::steady_clock::now();
  datum->clear();
  Error err = codec_->Write(event, datum);
  if (err) err = Error::Wrap("could not encode event " + event.String() + " into Avro", err);
  metrics_->requests.Increment();
  if (err) metrics_->errors.Increment();
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  metrics_->delay->Observe(elapsed.count());
  return err;
}

}  // namespace kestrel::avro
