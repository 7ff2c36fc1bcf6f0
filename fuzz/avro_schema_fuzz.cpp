// Fuzzes the Avro schema parser and compiler with the schema text. Beyond not
// crashing (under ASan and UBSan), every input must either be refused with a
// message or compile into a codec that, for each of a few events (all zero,
// extreme values, ordinary ones), writes either a datum or an error with a
// message, and writes the same datum every time.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "internal/avro/codec.h"
#include "internal/event/event.h"

namespace {

using kestrel::event::Event;

[[noreturn]] void fail(const char* what, std::string_view schema) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(schema.size()), schema.data());
  std::abort();
}

std::vector<Event> events() {
  std::vector<Event> out(3);
  Event& low = out[1];
  low.DateTime = std::numeric_limits<int64_t>::min();
  low.UserID = std::numeric_limits<int64_t>::max();
  low.RegionGeonameID = -1;
  low.SiteID = int64_t{1} << 53;
  low.ClientID = (int64_t{1} << 24) + 1;
  low.BrowserID = std::numeric_limits<int32_t>::min();
  low.BrowserVersion = std::numeric_limits<int32_t>::max();
  low.EventType = -1;
  low.CostEUR = std::numeric_limits<float>::quiet_NaN();
  low.InternalCostEUR = -std::numeric_limits<float>::infinity();
  low.Country = std::string("\0\xc3\xa9\xf0\x9f\x98\x80\0", 8);
  low.SiteHostname = std::string(300, 'h');
  Event& usual = out[2];
  usual.DateTime = 1'700'000'000;
  usual.UserID = 42;
  usual.BrowserID = 3;
  usual.CostEUR = 0.5f;
  usual.InternalCostEUR = 2.0f;
  usual.Country = "FR";
  usual.SiteHostname = "example.org";
  usual.SessionID = "s";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Event> kEvents = events();
  std::string_view schema(reinterpret_cast<const char*>(data), size);
  auto codec = kestrel::avro::Codec::Compile(schema);
  if (!codec.ok()) {
    if (codec.error().Text().empty()) fail("refused without a message", schema);
    return 0;
  }
  for (const Event& event : kEvents) {
    std::string datum;
    kestrel::Error err = (*codec)->Write(event, &datum);
    if (err) {
      if (err.Text().empty()) fail("write failed without a message", schema);
      continue;
    }
    std::string again = "left over";
    if ((*codec)->Write(event, &again) || again != datum) fail("writes differ", schema);
  }
  return 0;
}
