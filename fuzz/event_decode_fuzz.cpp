// Fuzzes the event's JSON decoder. Beyond not crashing (under ASan and
// UBSan), every input must either be refused with a message or decode into
// an event whose text form is valid UTF-8 and decodes back to the same
// event and the same text, and whose Avro map form has seventeen entries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/event/event.h"
#include "kit/json/text.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrel::event;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kestrel::Result<Event> decoded = DecodeEvent(input);
  if (!decoded.ok()) {
    if (decoded.error().Text().empty()) fail("refused without a message", std::string(input));
    return 0;
  }
  const Event& event = *decoded;
  std::string text = event.String();
  if (!kestrel::json::IsValidUTF8(text)) fail("text form is not valid UTF-8", text);
  kestrel::Result<Event> again = DecodeEvent(text);
  if (!again.ok()) fail("text form does not decode", text + " -> " + again.error().Text());
  if (!(*again == event) || again->String() != text) fail("text form does not round-trip", text);
  if (event.Convert().size() != kFieldCount) fail("map form without 17 entries", text);
  return 0;
}
