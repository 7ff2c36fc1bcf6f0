// The Converter: the codec plus the encoding metrics.
#include "internal/avro/converter.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "kit/metrics/collectable.h"

namespace kestrel::avro {

namespace {

constexpr std::string_view kNamespace = "avro_converter";

std::string exposedName(std::string_view name) { return std::string(kNamespace) + "_" + std::string(name); }

// A metric without labels whose single series is added to its family on
// first use. A family without series prints nothing, so the metric stays
// out of the exposition until it is first updated.
template <typename T>
class LazySeries {
 public:
  explicit LazySeries(prometheus::Family<T>* family) : family_(family) {}

  template <typename... Args>
  T& Get(Args&&... args) {
    std::call_once(once_, [&] { series_ = &family_->Add({}, std::forward<Args>(args)...); });
    return *series_;
  }

 private:
  prometheus::Family<T>* family_;
  std::once_flag once_;
  T* series_ = nullptr;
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

struct Converter::Metrics {
  // Registering a name that exists with the same type returns the existing
  // family, so Converters made later share the first one's metrics.
  explicit Metrics(prometheus::Registry& registry)
      : requests(&prometheus::BuildCounter()
                      .Name(exposedName("avro_encode_requests"))
                      .Help("Total avro encoding requests processed.")
                      .Register(registry)),
        errors(&prometheus::BuildCounter()
                    .Name(exposedName("avro_encode_errors"))
                    .Help("Total number of errors trying to encoding data into Avro.")
                    .Register(registry)),
        delay(delaySummary()) {}

  LazySeries<prometheus::Counter> requests;
  LazySeries<prometheus::Counter> errors;
  std::shared_ptr<metrics::SumCountSummary> delay;
};

Converter::Converter(std::shared_ptr<const Codec> codec, std::shared_ptr<Metrics> metrics)
    : codec_(std::move(codec)), metrics_(std::move(metrics)) {}

Result<Converter> Converter::New(std::string_view schema) {
  Result<std::unique_ptr<const Codec>> codec = Codec::Compile(schema);
  if (!codec) return Error::Wrap("could not create Avro codec", codec.error());
  std::shared_ptr<Metrics> metrics;
  try {
    metrics = std::make_shared<Metrics>(*metrics::DefaultRegistry());
  } catch (const std::invalid_argument& e) {
    // prometheus-cpp throws when a name is taken by another kind of metric.
    return Error(std::string("could not register the Avro converter's metrics: ") + e.what());
  }
  return Converter(std::move(*codec), std::move(metrics));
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
  metrics_->requests.Get().Increment();
  if (err) metrics_->errors.Get().Increment();
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  metrics_->delay->Observe(elapsed.count());
  return err;
}

}  // namespace kestrel::avro
