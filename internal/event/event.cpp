// The event record: field look-up, the JSON decoder (a RapidJSON SAX
// handler), the text form and the Avro map form.
#include "internal/event/event.h"

#include <rapidjson/allocators.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cctype>
#include <cstring>

#include "kit/json/text.h"

namespace kestrel::event {

namespace {

// Field index by the second letter of an "a?" key; -1 where there is none.
constexpr std::array<int8_t, 26> kIndexBySecondLetter = [] {
  std::array<int8_t, 26> t{};
  t.fill(-1);
  for (int i = 0; i < kFieldCount; ++i) t[kFields[i].key[1] - 'a'] = static_cast<int8_t>(i);
  return t;
}();

int indexOfLetters(char first, char second) {
  if (first != 'a' || second < 'a' || second > 'z') return -1;
  return kIndexBySecondLetter[second - 'a'];
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// ---- Decoding --------------------------------------------------------------

// Nesting allowed inside ignored members; deeper input is refused rather
// than walked.
constexpr int kMaxDepth = 10000;

// Decoding first runs RapidJSON's recursive parser, the faster one, which
// takes a few hundred bytes of the caller's stack per level. Input nested
// deeper than kShallowDepth is parsed again by the iterative parser, which
// keeps its state on the heap.
constexpr int kShallowDepth = 64;

// Numbers quoted in messages are cut to this many characters.
constexpr size_t kMaxQuotedNumber = 40;

// Numbers arrive as text, so that integers and floats are read by our own
// rules (exact width checks, rounding straight to 32 bits). Parsing in situ
// (in a private copy of the input) hands strings and numbers over without
// copying them through the reader's stack.
constexpr unsigned kShallowFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseInsituFlag;
constexpr unsigned kDeepFlags = kShallowFlags | rapidjson::kParseIterativeFlag;

// Inputs up to this size are copied to the stack for the in-situ parse.
constexpr size_t kStackCopy = 4096;

std::string quoteNumber(std::string_view text) {
  if (text.size() <= kMaxQuotedNumber) return std::string(text);
  return std::string(text.substr(0, kMaxQuotedNumber)) + "...";
}

// The SAX handler. Depth 0 is outside the root value, depth 1 inside the
// event object; members of ignored keys may nest further and are skipped.
class EventHandler {
 public:
  // bracketTaken: whether the parser consumes "[" or "{" before calling
  // StartArray or StartObject (the recursive parser does, the iterative one
  // does not).
  EventHandler(std::string_view input, const rapidjson::InsituStringStream& stream, const char* base, int maxDepth,
               bool bracketTaken, Event* event)
      : input_(input), stream_(stream), base_(base), maxDepth_(maxDepth), bracketTaken_(bracketTaken), event_(event) {}

  const std::string& error() const { return error_; }
  bool TooDeep() const { return tooDeep_; }

  bool Null() {
    // A null root is an all-zero event; a null member leaves its field as it is.
    return true;
  }
  bool Bool(bool) { return scalar("boolean"); }
  bool Int(int) { return false; }  // numbers arrive through RawNumber only
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    if (depth_ != 1 || field_ < 0) return scalar("number");
    std::string_view text(str, length);
    const FieldInfo& f = kFields[field_];
    json::NumberStatus status = json::NumberStatus::kOk;
    switch (f.kind) {
      case FieldKind::kInt64: status = json::ParseJSONInt64(text, &(event_->*f.i64)); break;
      case FieldKind::kInt32: status = json::ParseJSONInt32(text, &(event_->*f.i32)); break;
      case FieldKind::kFloat32: status = json::ParseJSONFloat32(text, &(event_->*f.f32)); break;
      case FieldKind::kText: return wrongKind("number");
    }
    if (status == json::NumberStatus::kOk) return true;
    std::string problem = status == json::NumberStatus::kNotInteger
                              ? ", written without fraction or exponent, not " + quoteNumber(text)
                              : "; " + quoteNumber(text) + " is out of range";
    return fail(fieldLabel() + " takes " + DescribeKind(f.kind) + problem, valueOffset());
  }

  bool String(const char* str, rapidjson::SizeType length, bool) {
    if (depth_ != 1 || field_ < 0) return scalar("string");
    const FieldInfo& f = kFields[field_];
    if (f.kind != FieldKind::kText) return wrongKind("string");
    std::string_view text(str, length);
    std::string& target = event_->*f.text;
    if (json::IsValidUTF8(text)) {
      target.assign(text);
    } else {
      target.clear();
      json::AppendRepairedUTF8(&target, text);
    }
    return true;
  }

  bool StartObject() { return open("object", true); }
  bool StartArray() { return open("array", false); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool Key(const char* str, rapidjson::SizeType length, bool) {
    if (depth_ == 1) {
      // The exact key is by far the most common case; look it up inline.
      field_ = length == 2 && str[0] == 'a' && str[1] >= 'a' && str[1] <= 'z'
                   ? kIndexBySecondLetter[str[1] - 'a']
                   : FieldIndexByJSONKey(std::string_view(str, length));
      // In situ, the key's text starts where it stood in the input.
      keyStart_ = static_cast<size_t>(str - base_);
    }
    return true;
  }

 private:
  bool scalar(const char* kind) {
    if (depth_ == 0) return notAnObject(kind);
    if (depth_ == 1 && field_ >= 0) return wrongKind(kind);
    return true;
  }

  bool open(const char* kind, bool isObject) {
    if (depth_ == 0) {
      if (!isObject) return notAnObject(kind);
    } else if (depth_ == 1 && field_ >= 0) {
      return wrongKind(kind);
    } else if (depth_ >= maxDepth_) {
      tooDeep_ = true;
      size_t bracket = position() - (bracketTaken_ ? 1 : 0);
      return fail("invalid JSON at offset " + std::to_string(bracket) + ": nesting deeper than " +
                      std::to_string(maxDepth_) + " levels",
                  std::string::npos);
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (--depth_ == 1) field_ = -1;  // a skipped member ended
    return true;
  }

  bool notAnObject(const char* kind) {
    return fail(std::string("an event is a JSON object, not a JSON ") + kind, skipSpace(0));
  }

  bool wrongKind(const char* kind) {
    return fail(fieldLabel() + " takes " + DescribeKind(kFields[field_].kind) + ", not a JSON " + kind, valueOffset());
  }

  std::string fieldLabel() const {
    const FieldInfo& f = kFields[field_];
    return "field \"" + std::string(f.key) + "\" (" + std::string(f.name) + ")";
  }

  // Where the current member's value starts: after the rest of the key,
  // the colon and any white space. Computed on the error path only.
  size_t valueOffset() const {
    size_t i = keyStart_;
    while (i < input_.size() && input_[i] != '"') i += input_[i] == '\\' ? 2 : 1;
    ++i;
    while (i < input_.size() && (std::isspace(static_cast<unsigned char>(input_[i])) || input_[i] == ':')) ++i;
    return i;
  }

  // Valid in the container callbacks only: while a string or a number is
  // read, the reader advances a local copy of the stream.
  size_t position() const { return static_cast<size_t>(stream_.src_ - base_); }

  size_t skipSpace(size_t i) const {
    while (i < input_.size() && std::isspace(static_cast<unsigned char>(input_[i]))) ++i;
    return i;
  }

  bool fail(std::string message, size_t offset) {
    error_ = std::move(message);
    if (offset != std::string::npos) error_ += " (offset " + std::to_string(offset) + ")";
    return false;
  }

  std::string_view input_;
  const rapidjson::InsituStringStream& stream_;
  const char* base_;
  int maxDepth_;
  bool bracketTaken_;
  Event* event_;
  bool tooDeep_ = false;
  std::string error_;
  int depth_ = 0;
  int field_ = -1;       // the field of the current member at depth 1; -1: ignored
  size_t keyStart_ = 0;  // offset of the current member's key text
};

using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>>;

std::string syntaxError(std::string_view json, rapidjson::ParseErrorCode code, size_t offset) {
  std::string what;
  if (offset < json.size() && json[offset] == '\0') {
    what = "unexpected NUL byte";
  } else {
    what = rapidjson::GetParseError_En(code);
    if (!what.empty() && what.back() == '.') what.pop_back();
    if (!what.empty()) what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
  }
  return "invalid JSON at offset " + std::to_string(offset) + ": " + what;
}

struct Outcome {
  std::string error;  // empty on success
  rapidjson::ParseErrorCode code = rapidjson::kParseErrorNone;
  bool tooDeep = false;
};

// One parse of json into *event with the given parser.
template <unsigned kFlags>
Outcome parseOnce(std::string_view json, int maxDepth, Event* event) {
  // The in-situ parse needs a writable, NUL-terminated copy. A NUL byte
  // inside the input ends the reader's view of it early, which is caught
  // below by comparing where it stopped with the input's size. The reader's
  // SSE2 scans load aligned 16-byte blocks, the last of which may extend up
  // to 15 bytes past the terminating NUL: the copy is padded to cover it.
  constexpr size_t kPadding = 16;
  alignas(16) char small[kStackCopy + kPadding];
  std::string large;
  char* copy = small;
  if (json.size() > kStackCopy) {
    large.reserve(json.size() + kPadding);
    large.assign(json);
    large.append(kPadding, '\0');  // heap blocks are 16-byte aligned
    copy = large.data();
  } else {
    std::memcpy(small, json.data(), json.size());
    std::memset(small + json.size(), 0, kPadding);
  }
  // The reader's own stack holds little in situ (the nesting of skipped
  // members); for any ordinary event it stays in this buffer.
  char buffer[512];
  rapidjson::MemoryPoolAllocator<> pool(buffer, sizeof buffer);
  Reader reader(&pool, 256);
  rapidjson::InsituStringStream stream(copy);
  constexpr bool kBracketTaken = (kFlags & rapidjson::kParseIterativeFlag) == 0;
  EventHandler handler(json, stream, copy, maxDepth, kBracketTaken, event);
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  Outcome out;
  out.code = result.Code();
  out.tooDeep = handler.TooDeep();
  if (result.IsError()) {
    out.error = result.Code() == rapidjson::kParseErrorTermination ? handler.error()
                                                                   : syntaxError(json, result.Code(), result.Offset());
    return out;
  }
  size_t end = static_cast<size_t>(stream.src_ - copy);
  if (end != json.size()) {
    out.code = rapidjson::kParseErrorDocumentRootNotSingular;
    out.error = syntaxError(json, out.code, end);
  }
  return out;
}

// Parses json into *event (which must be all zero): the error text and code
// (kept so that the caller can retry after repairing surrogates).
Outcome parse(std::string_view json, Event* event) {
  Outcome out = parseOnce<kShallowFlags>(json, kShallowDepth, event);
  if (out.tooDeep) {
    *event = Event();
    out = parseOnce<kDeepFlags>(json, kMaxDepth, event);
  }
  return out;
}

unsigned hex4(const char* p) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = p[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return 0x10000;  // not a hex escape: never a surrogate
    v = v << 4 | d;
  }
  return v;
}

// A copy of json in which every "\uD8xx" escape (a high surrogate) that is
// not followed by an escaped low surrogate is rewritten as "\ufffd", which
// has the same length, so offsets in messages stay true. The JSON reader
// refuses such unpaired escapes, but they come from ordinary clients (a
// string cut in the middle of a pair) and stand for invalid text, which is
// replaced rather than refused.
std::string repairUnpairedSurrogates(std::string_view json) {
  std::string out(json);
  bool inString = false;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\') {
      if (i + 6 <= out.size() && out[i + 1] == 'u') {
        unsigned unit = hex4(&out[i + 2]);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          bool paired = i + 12 <= out.size() && out[i + 6] == '\\' && out[i + 7] == 'u' &&
                        hex4(&out[i + 8]) >= 0xDC00 && hex4(&out[i + 8]) <= 0xDFFF;
          if (!paired) out.replace(i + 2, 4, "fffd");
          i += paired ? 11 : 5;
          continue;
        }
      }
      ++i;  // the escaped character
    }
  }
  return out;
}

}  // namespace

const char* DescribeKind(FieldKind kind) {
  switch (kind) {
    case FieldKind::kInt64: return "a 64-bit integer";
    case FieldKind::kInt32: return "a 32-bit integer";
    case FieldKind::kFloat32: return "a 32-bit float";
    case FieldKind::kText: return "a string";
  }
  return "";
}

int FieldIndexByKey(std::string_view key) { return key.size() == 2 ? indexOfLetters(key[0], key[1]) : -1; }

int FieldIndexByJSONKey(std::string_view key) {
  if (key.size() == 2) return indexOfLetters(asciiLower(key[0]), asciiLower(key[1]));
  // U+212A KELVIN SIGN folds to "k", so "a" + Kelvin names "ak". No other
  // character outside ASCII folds to a letter of the keys.
  if (key.size() == 4 && asciiLower(key[0]) == 'a' && key.substr(1) == "\xE2\x84\xAA") return indexOfLetters('a', 'k');
  return -1;
}

namespace {

// An all-zero record whose strings keep the capacity they had.
void clearKeepingCapacity(Event* event) {
  std::string country = std::move(event->Country);
  std::string hostname = std::move(event->SiteHostname);
  std::string session = std::move(event->SessionID);
  *event = Event();
  country.clear();
  hostname.clear();
  session.clear();
  event->Country = std::move(country);
  event->SiteHostname = std::move(hostname);
  event->SessionID = std::move(session);
}

}  // namespace

Error DecodeEventInto(std::string_view json, Event* event) {
  clearKeepingCapacity(event);
  Outcome out = parse(json, event);
  if (out.code == rapidjson::kParseErrorStringUnicodeSurrogateInvalid) {
    clearKeepingCapacity(event);
    out = parse(repairUnpairedSurrogates(json), event);
  }
  if (!out.error.empty()) return Error(std::move(out.error));
  return {};
}

Result<Event> DecodeEvent(std::string_view json) {
  Event event;
  if (Error err = DecodeEventInto(json, &event)) return err;
  return event;
}

// ---- Text form and map form ------------------------------------------------

void Event::AppendString(std::string* out) const {
  char sep = '{';
  for (const FieldInfo& f : kFields) {
    out->push_back(sep);
    sep = ',';
    out->push_back('"');
    out->append(f.key);
    out->append("\":");
    switch (f.kind) {
      case FieldKind::kInt64: json::AppendJSONInt(out, this->*f.i64); break;
      case FieldKind::kInt32: json::AppendJSONInt(out, this->*f.i32); break;
      case FieldKind::kFloat32: json::AppendJSONFloat32(out, this->*f.f32); break;
      case FieldKind::kText: json::AppendJSONString(out, this->*f.text); break;
    }
  }
  out->push_back('}');
}

std::string Event::String() const {
  std::string out;
  out.reserve(256 + Country.size() + SiteHostname.size() + SessionID.size());
  AppendString(&out);
  return out;
}

AvroMap Event::Convert() const {
  AvroMap map;
  for (const FieldInfo& f : kFields) {
    switch (f.kind) {
      case FieldKind::kInt64: map.emplace(f.key, this->*f.i64); break;
      case FieldKind::kInt32: map.emplace(f.key, this->*f.i32); break;
      case FieldKind::kFloat32: map.emplace(f.key, this->*f.f32); break;
      case FieldKind::kText: map.emplace(f.key, this->*f.text); break;
    }
  }
  return map;
}

bool operator==(const Event& a, const Event& b) {
  for (const FieldInfo& f : kFields) {
    bool same = true;
    switch (f.kind) {
      case FieldKind::kInt64: same = a.*f.i64 == b.*f.i64; break;
      case FieldKind::kInt32: same = a.*f.i32 == b.*f.i32; break;
      case FieldKind::kFloat32: same = a.*f.f32 == b.*f.f32; break;
      case FieldKind::kText: same = a.*f.text == b.*f.text; break;
    }
    if (!same) return false;
  }
  return true;
}

}  // namespace kestrel::event
