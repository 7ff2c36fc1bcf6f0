// Avro schemas: the parsed form of a schema's JSON text, checked against the
// rules of the Apache Avro format (names, namespaces and references, record
// fields, enum symbols, fixed sizes, unions, and default values against
// their types), and the binary encoding of JSON default values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/avro/json_tree.h"
#include "kit/result/result.h"

namespace kestrel::avro {

enum class Type {
  kNull,
  kBoolean,
  kInt,
  kLong,
  kFloat,
  kDouble,
  kBytes,
  kString,
  kRecord,
  kEnum,
  kArray,
  kMap,
  kUnion,
  kFixed
};

struct Schema;

struct Field {
  std::string name;
  const Schema* type = nullptr;
  bool hasDefault = false;
  JsonNode defaultValue;       // as written in the schema
  std::string encodedDefault;  // its binary encoding, when hasDefault
};

// One node of a schema graph. Named types are shared by every reference to
// them, and a record may reach itself, so nodes are owned by SchemaSet and
// linked by plain pointers.
struct Schema {
  Type type = Type::kNull;
  std::string fullName;                 // record, enum, fixed
  std::vector<Field> fields;            // record
  std::vector<std::string> symbols;     // enum
  const Schema* items = nullptr;        // array items, map values
  std::vector<const Schema*> branches;  // union
  int64_t size = 0;                     // fixed

  // A short description for messages: "int", "record \"ns.Event\"",
  // "union [\"null\", \"float\"]", "array of \"long\"".
  std::string Describe() const;
};

// A parsed schema: its root and every node it owns.
class SchemaSet {
 public:
  static Result<std::unique_ptr<SchemaSet>> Parse(std::string_view text);

  const Schema& Root() const { return *root_; }

 private:
  friend class SchemaParser;
  const Schema* root_ = nullptr;
  std::vector<std::unique_ptr<Schema>> nodes_;
};

// Appends the binary encoding of `value`, a default value in the JSON form
// that Avro uses for defaults, as a datum of `schema`: a union takes a value
// of its first branch, bytes and fixed take a string of code points 0 to
// 255, a record takes an object whose absent members fall back to the
// fields' own defaults. The error says why the value does not match.
Error EncodeDefault(const Schema& schema, const JsonNode& value, std::string* out);

}  // namespace kestrel::avro
