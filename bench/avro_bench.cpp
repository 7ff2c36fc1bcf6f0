// Per-event costs of the ingestion path's CPU work: decoding a pushed JSON
// body into an Event, its text form, and its Avro encoding, next to a
// baseline (copying the body) measured in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/avro/codec.h"
#include "internal/avro/converter.h"
#include "internal/event/event.h"

namespace {

using kestrel::event::DecodeEvent;
using kestrel::event::Event;

// A typical pushed event: 17 members, about 300 bytes.
const std::string kBody =
    R"({"aa":1700000000,"ab":123456789012,"ag":2988507,"aj":4711,"ap":99881,"ad":12,"ae":118,"af":3,)"
    R"("ak":10,"al":2,"am":31337,"an":0.0125,"aq":0.0031,"ar":1,"ah":"FR","ai":"www.example-news-site.fr",)"
    R"("ao":"7f3c9a2e-5b1d-4e8a-9c61-2d4b8f0e1a37"})";

// The example schema shipped with the service.
const char* const kSchema = R"({"type":"record","name":"Event","fields":[
  {"name":"aa","type":"long"},{"name":"ab","type":"long"},{"name":"ad","type":"int"},
  {"name":"ae","type":"int"},{"name":"af","type":"int"},{"name":"ag","type":"long"},
  {"name":"ah","type":"string"},{"name":"ai","type":"string"},{"name":"aj","type":"long"},
  {"name":"ak","type":"int"},{"name":"al","type":"int"},{"name":"am","type":"int"},
  {"name":"an","type":"float"},{"name":"ao","type":"string"},{"name":"ap","type":"long"},
  {"name":"aq","type":"float"},{"name":"ar","type":"int"}]})";

const Event& sampleEvent() {
  static const Event e = *DecodeEvent(kBody);
  return e;
}

const kestrel::avro::Converter& converter() {
  static const kestrel::avro::Converter c = *kestrel::avro::Converter::New(kSchema);
  return c;
}

void BM_Baseline_CopyBody(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy(kBody);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_Baseline_CopyBody);

void BM_Decode(benchmark::State& state) {
  for (auto _ : state) {
    auto r = DecodeEvent(kBody);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBody.size()));
}
BENCHMARK(BM_Decode);

void BM_String(benchmark::State& state) {
  const Event& e = sampleEvent();
  for (auto _ : state) {
    std::string s = e.String();
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_String);

void BM_Convert(benchmark::State& state) {
  const Event& e = sampleEvent();
  for (auto _ : state) {
    auto m = e.Convert();
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Convert);

// The compiled plan alone, without the converter's metrics.
void BM_CodecWrite(benchmark::State& state) {
  auto codec = kestrel::avro::Codec::Compile(kSchema).value();
  const Event& e = sampleEvent();
  for (auto _ : state) {
    std::string out;
    auto err = codec->Write(e, &out);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_CodecWrite);

void BM_Encode(benchmark::State& state) {
  const Event& e = sampleEvent();
  for (auto _ : state) {
    auto r = converter().Encode(e);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Encode);

// What one push costs in CPU here: the body decoded, then encoded.
void BM_DecodeEncode(benchmark::State& state) {
  for (auto _ : state) {
    auto e = DecodeEvent(kBody);
    auto r = converter().Encode(*e);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeEncode);

}  // namespace

BENCHMARK_MAIN();
