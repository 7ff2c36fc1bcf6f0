// Compiling a schema into a plan, writing events by it and reading them back.
#include "internal/avro/codec.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "internal/avro/binary.h"
#include "kit/json/text.h"

namespace kestrel::avro {

namespace {

using event::Event;
using event::FieldInfo;
using event::FieldKind;
using event::kFields;

// Powers of two are exact in binary floating point, while the largest int32 and int64 are not
// exact as a float. So the ranges below include the negative power and stop just short of the
// positive one.
constexpr float kTwo31f = 2147483648.0f;
constexpr float kTwo63f = 9223372036854775808.0f;
constexpr double kTwo63 = 9223372036854775808.0;

bool fitsInt(int64_t v) { return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max(); }

// Exactness is checked by converting back, guarded so that the conversion
// back is never out of range.
bool floatHoldsLong(int64_t v) {
  // INT64_MAX rounds up to 2^63, which the upper bound refuses before the cast back, whose result
  // would be undefined. 16777216 comes back unchanged; 16777217 comes back as 16777216 and is
  // refused.
  float f = static_cast<float>(v);
  return f >= -kTwo63f && f < kTwo63f && static_cast<int64_t>(f) == v;
}

bool doubleHoldsLong(int64_t v) {
  // No lower bound is needed: INT64_MIN converts to exactly -2^63, which casts back without loss.
  // Above 2^53 a double skips integers, so 9007199254740993 becomes 9007199254740992 and fails the
  // comparison.
  double d = static_cast<double>(v);
  return d < kTwo63 && static_cast<int64_t>(d) == v;
}

// The cast back goes through int64_t because INT32_MAX rounds up to 2147483648.0f, which an
// int32_t could not hold. With 64 bits no range guard is needed.
bool floatHoldsInt(int32_t v) { return static_cast<int64_t>(static_cast<float>(v)) == v; }

// NaN fails since it never equals itself. Infinity equals its own truncation, so it is the range
// bounds that turn it away. Callers rely on both tests before they cast to an integer.
bool wholeInt(float f) { return std::trunc(f) == f && f >= -kTwo31f && f < kTwo31f; }
bool wholeLong(float f) { return std::trunc(f) == f && f >= -kTwo63f && f < kTwo63f; }

bool wholeIntDouble(double d) { return std::trunc(d) == d && d >= -2147483648.0 && d < 2147483648.0; }
bool wholeLongDouble(double d) { return std::trunc(d) == d && d >= -kTwo63 && d < kTwo63; }

std::string fieldLabel(std::string_view name) {
  std::string s = "field ";
  json::AppendJSONString(&s, name);
  return s;
}

// ---- Reading ----------------------------------------------------------------

// What Read reports about the bytes it meets. The readers below take the
// values in any encoding the format allows; that it is the one Write gives
// is checked by writing the event again.
constexpr const char* kEndsEarly = "the datum ends early";
constexpr const char* kBadVarint = "malformed variable-length integer";
constexpr const char* kNegativeLength = "negative string length";
constexpr const char* kOutOfRange = "value out of the field's range";
constexpr const char* kNotWhole = "value is not a whole number within the field's range";
constexpr const char* kNotFloat = "value is beyond the range of a 32-bit float";
constexpr const char* kOtherForm = "the value is not in the form this codec writes";

// A zig-zag varint of at most kMaxVarint bytes whose bits fit 64. Null, or
// the problem.
const char* readLong(std::string_view in, size_t* at, int64_t* out) {
  uint64_t v = 0;
  for (size_t i = 0; i < kMaxVarint; ++i) {
    // A failed read leaves *out alone but may already have moved *at, which is why Read reports
    // the saved start of the step.
    if (*at >= in.size()) return kEndsEarly;
    const auto b = static_cast<uint8_t>(in[(*at)++]);
    if (i == kMaxVarint - 1 && b > 1) return kBadVarint;  // bits past the 64th, or an eleventh byte
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    // A clear high bit ends the number, and the low bit of v then carries the sign: 03 gives 1 ^
    // -1 = -2, and 81 01 gives v = 129, then 64 ^ -1 = -65. Padded forms such as 82 00 pass here
    // and are caught when Read writes the event again.
    if (!(b & 0x80)) {
      *out = static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
      return nullptr;
    }
  }
  return kBadVarint;
}

const char* readLittleEndian(std::string_view in, size_t* at, size_t bytes, uint64_t* out) {
  // Needs *at <= in.size(), or the unsigned subtraction would wrap. Neither *at nor *out changes
  // when too few bytes remain.
  if (in.size() - *at < bytes) return kEndsEarly;
  uint64_t v = 0;
  // Bytes are placed by significance, so the result does not depend on the host's byte order: 00
  // 00 80 4b becomes 0x4b800000, the float 16777216.
  for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(in[*at + i])) << (8 * i);
  *at += bytes;
  *out = v;
  return nullptr;
}

const char* readFloat(std::string_view in, size_t* at, float* out) {
  uint64_t u = 0;
  // When bytes are missing, u stays 0 and *out becomes 0.0, so the caller must look at the problem
  // before it uses the value.
  const char* problem = readLittleEndian(in, at, 4, &u);
  *out = std::bit_cast<float>(static_cast<uint32_t>(u));
  return problem;
}

const char* readDouble(std::string_view in, size_t* at, double* out) {
  uint64_t u = 0;
  const char* problem = readLittleEndian(in, at, 8, &u);
  *out = std::bit_cast<double>(u);
  return problem;
}

Error readError(std::string_view key, size_t at, std::string_view problem) {
  // An empty key stands for a constant step, which may cover the defaults of several fields and so
  // has no single name to give.
  std::string text = key.empty() ? std::string("the schema's defaults") : fieldLabel(key);
  text.append(" at byte ").append(std::to_string(at)).append(": ").append(problem);
  return Error(std::move(text));
}

}  // namespace

Result<std::unique_ptr<const Codec>> Codec::Compile(std::string_view schemaText) {
  Result<std::unique_ptr<SchemaSet>> schema = SchemaSet::Parse(schemaText);
  if (!schema) return schema.error();
  auto codec = std::make_unique<Codec>(Token{});
  // compile() reaches the root through schema_, so the schema must be moved in first.
  codec->schema_ = std::move(*schema);
  codec->compile();
  return std::unique_ptr<const Codec>(std::move(codec));
}

void Codec::addConstant(std::string_view bytes) {
  // Avro encodes null as no bytes at all, so such a default needs no step.
  if (bytes.empty()) return;
  // Adjacent constants merge into one step.
  if (!steps_.empty() && steps_.back().op == Op::kConstant &&
      steps_.back().index + steps_.back().length == constants_.size()) {
    // The new bytes land right behind the last step's: a 1-byte default followed by a 2-byte one
    // turns index 0, length 1 into index 0, length 3.
    steps_.back().length += static_cast<uint32_t>(bytes.size());
  } else {
    // The offset is the size of constants_ before the append below, so the step has to be recorded
    // first. The field index 0 means nothing for this op.
    steps_.push_back({Op::kConstant, 0, static_cast<uint32_t>(constants_.size()), static_cast<uint32_t>(bytes.size())});
  }
  constants_.append(bytes);
  fixedBound_ += bytes.size();
}

void Codec::addFailure(std::string message) {
  // The index is likewise taken before the message is stored. Nothing is added to fixedBound_,
  // since Write returns at this step without output.
  steps_.push_back({Op::kFail, 0, static_cast<uint32_t>(failures_.size()), 0});
  failures_.push_back(std::move(message));
}

void Codec::compile() {
  const Schema& root = schema_->Root();
  if (root.type != Type::kRecord) {
    // One failing step is the whole plan, so Write and Read both return this message whatever they
    // are given.
    addFailure("the schema's type is " + root.Describe() + ", not a record");
    return;
  }
  // Avro stores a record's fields in schema order with no names between them, so the steps must
  // keep that order. A failing field does not stop the loop; the steps before it still run, and
  // the first problem in schema order is the one reported.
  for (const Field& field : root.fields) {
    int index = event::FieldIndexByKey(field.name);
    if (index < 0) {
      if (field.hasDefault) {
        addConstant(field.encodedDefault);
      } else {
        addFailure(fieldLabel(field.name) + ": the event has no value for it and the field declares no default");
      }
      continue;
    }
    const FieldInfo& info = kFields[index];
    // Just the field's outermost type is compared, so a union with a fitting branch still ends as
    // kFail.
    Type type = field.type->type;
    Op op = Op::kFail;
    switch (info.kind) {
      case FieldKind::kInt64:
        op = type == Type::kLong     ? Op::kLong
             : type == Type::kInt    ? Op::kIntFromLong
             : type == Type::kFloat  ? Op::kFloatFromLong
             : type == Type::kDouble ? Op::kDoubleFromLong
                                     : Op::kFail;
        break;
      case FieldKind::kInt32:
        // Both integer types hold any 32-bit value, so one op without a check serves them. A
        // 64-bit value has to be tested each time it goes into an int, hence the separate
        // kIntFromLong above.
        op = type == Type::kLong || type == Type::kInt ? Op::kInt
             : type == Type::kFloat                    ? Op::kFloatFromInt
             : type == Type::kDouble                   ? Op::kDoubleFromInt
                                                       : Op::kFail;
        break;
      case FieldKind::kFloat32:
        op = type == Type::kFloat    ? Op::kFloat
             : type == Type::kDouble ? Op::kDoubleFromFloat
             : type == Type::kInt    ? Op::kIntFromFloat
             : type == Type::kLong   ? Op::kLongFromFloat
                                     : Op::kFail;
        break;
      case FieldKind::kText: op = type == Type::kString ? Op::kString : Op::kFail; break;
    }
    if (op == Op::kFail) {
      addFailure(fieldLabel(field.name) + ": Avro type " + field.type->Describe() + " does not accept " +
                 event::DescribeKind(info.kind));
      continue;
    }
    steps_.push_back({op, static_cast<uint8_t>(index), 0, 0});
    fixedBound_ += kMaxVarint;  // enough for any integer, float or string length
  }
}

Error Codec::runtimeError(const Step& step, const Event& event) const {
  const FieldInfo& info = kFields[step.field];
  std::string value;
  std::string type;
  // Ops that take every value, such as kLong or kDoubleFromInt, never bring Write here and need no
  // name.
  switch (step.op) {
    case Op::kIntFromLong: type = "\"int\""; break;
    case Op::kFloatFromLong:
    case Op::kFloatFromInt: type = "\"float\""; break;
    case Op::kDoubleFromLong: type = "\"double\""; break;
    case Op::kIntFromFloat: type = "\"int\""; break;
    case Op::kLongFromFloat: type = "\"long\""; break;
    default: break;
  }
  switch (info.kind) {
    case FieldKind::kInt64: json::AppendJSONInt(&value, event.*info.i64); break;
    case FieldKind::kInt32: json::AppendJSONInt(&value, event.*info.i32); break;
    case FieldKind::kFloat32: json::AppendJSONFloat32(&value, event.*info.f32); break;
    case FieldKind::kText: break;
  }
  // The op is tested before the kind: 4294967296 into an int does not fit, 1.5 into an int gets
  // the whole-number wording, and 16777217 into a float gets the last one.
  std::string problem = step.op == Op::kIntFromLong        ? " does not fit Avro type "
                        : info.kind == FieldKind::kFloat32 ? " is not a whole number within the range of Avro type "
                                                           : " is not exactly representable in Avro type ";
  return Error(fieldLabel(info.key) + ": value " + value + problem + type);
}

Error Codec::Write(const Event& event, std::string* out) const {
  // Sizing once to an upper bound lets the steps write through p without growth checks. All three
  // texts are counted even if the schema lacks them, and the surplus is cut at the end. A new op
  // must raise fixedBound_ by the most it can write.
  out->resize(fixedBound_ + event.Country.size() + event.SiteHostname.size() + event.SessionID.size());
  char* p = out->data();
  for (const Step& step : steps_) {
    const FieldInfo& info = kFields[step.field];
    switch (step.op) {
      case Op::kConstant:
        std::memcpy(p, constants_.data() + step.index, step.length);
        p += step.length;
        break;
      case Op::kLong: p = PutLong(p, event.*info.i64); break;
      case Op::kIntFromLong:
        if (!fitsInt(event.*info.i64)) return runtimeError(step, event);
        p = PutLong(p, event.*info.i64);
        break;
      case Op::kFloatFromLong:
        if (!floatHoldsLong(event.*info.i64)) return runtimeError(step, event);
        p = PutFloat(p, static_cast<float>(event.*info.i64));
        break;
      case Op::kDoubleFromLong:
        if (!doubleHoldsLong(event.*info.i64)) return runtimeError(step, event);
        p = PutDouble(p, static_cast<double>(event.*info.i64));
        break;
      case Op::kInt: p = PutLong(p, event.*info.i32); break;
      case Op::kFloatFromInt:
        if (!floatHoldsInt(event.*info.i32)) return runtimeError(step, event);
        p = PutFloat(p, static_cast<float>(event.*info.i32));
        break;
      // A double's 53-bit significand holds every 32-bit integer, so there is no check.
      case Op::kDoubleFromInt: p = PutDouble(p, event.*info.i32); break;
      case Op::kFloat: p = PutFloat(p, event.*info.f32); break;
      case Op::kDoubleFromFloat: p = PutDouble(p, event.*info.f32); break;
      case Op::kIntFromFloat:
        if (!wholeInt(event.*info.f32)) return runtimeError(step, event);
        // wholeInt has shown that the cast is in range and exact. -0.0f passes too and is written
        // as a plain 0.
        p = PutLong(p, static_cast<int32_t>(event.*info.f32));
        break;
      case Op::kLongFromFloat:
        if (!wholeLong(event.*info.f32)) return runtimeError(step, event);
        p = PutLong(p, static_cast<int64_t>(event.*info.f32));
        break;
      case Op::kString: {
        const std::string& s = event.*info.text;
        p = PutLong(p, static_cast<int64_t>(s.size()));
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): an Avro string is its length and bytes
        std::memcpy(p, s.data(), s.size());
        p += s.size();
        break;
      }
      case Op::kFail: return Error(failures_[step.index]);
    }
  }
  // Cuts the unused part of the bound. The error returns above skip this and leave *out at its
  // full size.
  out->resize(static_cast<size_t>(p - out->data()));
  return Error();
}

Error Codec::Read(std::string_view datum, Event* out) const {
  *out = Event();
  std::vector<size_t> starts;  // where each step's bytes begin
  starts.reserve(steps_.size());
  size_t at = 0;
  for (const Step& step : steps_) {
    starts.push_back(at);
    // For kConstant and kFail the field index is 0 and says nothing about the step, so those two
    // cases must not use info.
    const FieldInfo& info = kFields[step.field];
    const char* problem = nullptr;
    int64_t n = 0;
    float f = 0;
    double d = 0;
    switch (step.op) {
      case Op::kConstant:
        // The defaults of fields the event lacks: Write puts them there
        // whatever the event holds.
        if (datum.size() - at < step.length) return readError("", at, kEndsEarly);
        if (datum.substr(at, step.length) != std::string_view(constants_).substr(step.index, step.length)) {
          return readError("", at, "the bytes differ from the defaults of the fields the event lacks");
        }
        at += step.length;
        continue;
      case Op::kFail: return Error(failures_[step.index]);
      case Op::kLong:
      case Op::kIntFromLong:
        problem = readLong(datum, &at, &n);
        out->*info.i64 = n;
        break;
      case Op::kInt:
        problem = readLong(datum, &at, &n);
        // A "long" field also arrives here, and its varint may exceed 32 bits: 80 80 80 80 10 is
        // 2147483648, one past the limit. Without the check the narrowing below would wrap it.
        if (!problem && !fitsInt(n)) problem = kOutOfRange;
        out->*info.i32 = static_cast<int32_t>(n);
        break;
      case Op::kIntFromFloat:
      case Op::kLongFromFloat:
        problem = readLong(datum, &at, &n);
        // A float may not hold n: 16777217 becomes 16777216. Writing the event again then gives
        // other bytes, so the loss is noticed at the end.
        out->*info.f32 = static_cast<float>(n);
        break;
      case Op::kFloatFromLong:
        problem = readFloat(datum, &at, &f);
        // Tested before the cast, which is undefined for NaN and for values out of range. -0.0
        // passes and becomes 0; it is refused later, when Write gives it back without the sign
        // bit.
        if (!problem && !wholeLong(f)) problem = kNotWhole;
        if (!problem) out->*info.i64 = static_cast<int64_t>(f);
        break;
      case Op::kFloatFromInt:
        problem = readFloat(datum, &at, &f);
        if (!problem && !wholeInt(f)) problem = kNotWhole;
        if (!problem) out->*info.i32 = static_cast<int32_t>(f);
        break;
      case Op::kFloat:
        problem = readFloat(datum, &at, &f);
        out->*info.f32 = f;
        break;
      case Op::kDoubleFromLong:
        problem = readDouble(datum, &at, &d);
        if (!problem && !wholeLongDouble(d)) problem = kNotWhole;
        if (!problem) out->*info.i64 = static_cast<int64_t>(d);
        break;
      case Op::kDoubleFromInt:
        problem = readDouble(datum, &at, &d);
        if (!problem && !wholeIntDouble(d)) problem = kNotWhole;
        if (!problem) out->*info.i32 = static_cast<int32_t>(d);
        break;
      case Op::kDoubleFromFloat:
        problem = readDouble(datum, &at, &d);
        // Casting a finite double beyond a float's range is undefined, so it is refused first.
        // Infinity and NaN go through, and a double such as 0.1 is rounded here and then fails the
        // final comparison.
        if (!problem && std::isfinite(d) && std::fabs(d) > FLT_MAX) problem = kNotFloat;
        if (!problem) out->*info.f32 = static_cast<float>(d);
        break;
      case Op::kString:
        problem = readLong(datum, &at, &n);
        // The sign must be tested before the cast to unsigned below. Comparing n with the bytes
        // left, instead of adding it to at, cannot overflow for a huge length.
        if (!problem && n < 0) problem = kNegativeLength;
        if (!problem && static_cast<uint64_t>(n) > datum.size() - at) problem = kEndsEarly;
        if (!problem) {
          (out->*info.text).assign(datum.substr(at, static_cast<size_t>(n)));
          at += static_cast<size_t>(n);
        }
        break;
    }
    if (problem) return readError(info.key, starts.back(), problem);
  }
  if (at != datum.size()) {
    return Error(std::to_string(datum.size() - at) + " bytes after the datum's last field at byte " +
                 std::to_string(at));
  }
  // Every value is in range now; the one question left is whether it was
  // written in Write's own form. The steps before the first byte that
  // differs wrote the same bytes, so that byte lies in the step to blame.
  std::string again;
  // Write's own checks run once more here, so a kIntFromLong value too large for an int is refused
  // with Write's message.
  if (Error err = Write(*out, &again)) return err;
  if (again != datum) {
    size_t diff = 0;
    while (diff < again.size() && diff < datum.size() && again[diff] == datum[diff]) ++diff;
    // Finds the last step that starts at or before diff. With starts 0, 1, 2, 5, 6, 14 and a
    // difference at byte 17, k becomes 5 and the error names that field at byte 14.
    size_t k = 0;
    while (k + 1 < starts.size() && starts[k + 1] <= diff) ++k;
    return readError(kFields[steps_[k].field].key, starts[k], kOtherForm);
  }
  return Error();
}

}  // namespace kestrel::avro
