// Codec: a compiled Avro schema that writes an Event as one bare datum in
// the Avro binary encoding (no container header, no framing).
//
// The schema's record fields are matched by name against the event's
// seventeen keys. Compiling turns them into a plan of steps: a field of the
// event written as the field's type, a field's default written as bytes
// encoded once at compile time, or a failure known in advance (a type that
// does not accept the event's value, a field with neither a value nor a
// default). Writing follows the plan with the same results as walking the
// event's Avro map form (Event::Convert) against the schema, without
// building the map. Reading follows the same plan backwards, from a datum
// to the event it was written from. The plan is read-only, so one Codec
// serves any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/avro/schema.h"
#include "internal/event/event.h"
#include "kit/result/result.h"

namespace kestrel::avro {

class Codec {
  struct Token {};  // only Compile makes a Codec

 public:
  explicit Codec(Token) {}
  // Fails only when the schema text is not a valid Avro schema; a valid
  // schema that cannot hold events compiles into steps that fail.
  static Result<std::unique_ptr<const Codec>> Compile(std::string_view schemaText);

  // Replaces *out with the datum. On error *out holds nothing useful.
  Error Write(const event::Event& event, std::string* out) const;

  // The inverse of Write: replaces *out with the event whose datum under
  // this schema is exactly `datum`, and fails unless Write would give those
  // very bytes again. So a constant (a default of a field the event lacks)
  // must be there byte for byte, every value must be in the form Write
  // gives it (no padded varint, no -0 for a whole number, no long beyond a
  // 32-bit field's range, no double that is not exactly a float's value),
  // and every byte must be consumed. Fields the schema lacks are zero or
  // empty. Errors name the field and the byte offset ("field \"aa\" at byte
  // 3: the datum ends early"). On error *out holds nothing useful.
  Error Read(std::string_view datum, event::Event* out) const;

 private:
  enum class Op : uint8_t {
    kConstant,        // bytes from constants_
    kLong,            // 64-bit integer as "long"
    kIntFromLong,     // 64-bit integer as "int", when it fits
    kFloatFromLong,   // 64-bit integer as "float", when exact
    kDoubleFromLong,  // 64-bit integer as "double", when exact
    kInt,             // 32-bit integer as "int" or "long" (same encoding)
    kFloatFromInt,    // 32-bit integer as "float", when exact
    kDoubleFromInt,   // 32-bit integer as "double"
    kFloat,           // 32-bit float as "float"
    kDoubleFromFloat,
    kIntFromFloat,   // 32-bit float as "int", when whole and in range
    kLongFromFloat,  // 32-bit float as "long", when whole and in range
    kString,
    kFail,  // always fails with failures_[index]
  };

  struct Step {
    Op op;
    uint8_t field = 0;    // index in event::kFields
    uint32_t index = 0;   // kConstant: offset in constants_; kFail: index in failures_
    uint32_t length = 0;  // kConstant: byte count
  };

  void compile();
  void addConstant(std::string_view bytes);
  void addFailure(std::string message);
  Error runtimeError(const Step& step, const event::Event& event) const;

  std::unique_ptr<SchemaSet> schema_;
  std::vector<Step> steps_;
  std::string constants_;
  std::vector<std::string> failures_;
  size_t fixedBound_ = 0;  // output bytes needed besides the texts' own bytes
};

}  // namespace kestrel::avro
