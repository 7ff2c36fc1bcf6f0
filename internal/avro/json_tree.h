// A small JSON document tree for reading Avro schemas. Unlike a general DOM
// it keeps every number exactly as written, so that default values are
// converted by the same rules as event fields (integers checked for width,
// floats rounded straight to 32 bits), and it refuses duplicate keys, which
// in a schema are always a mistake.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/result/result.h"

namespace kestrel::avro {

struct JsonNode {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  // Defined in json_tree.cpp: a constructor defaulted here makes clang (with
  // libstdc++ 12) instantiate std::pair<std::string, JsonNode> inside its
  // own instantiation, through the members' default constructors.
  JsonNode();

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // a number as written, or a string's value
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;  // in document order

  // The member named key, or nullptr.
  const JsonNode* Find(std::string_view key) const;
  // Compact JSON, for messages; long output is cut with "...".
  std::string Abbreviated() const;
  // "null", "boolean", "number", "string", "array" or "object".
  const char* KindName() const;
};

// The deepest nesting ParseJson accepts; it bounds the recursion of
// everything that walks the tree.
inline constexpr int kMaxJsonDepth = 200;

// Parses one JSON document of valid UTF-8, nested at most kMaxJsonDepth
// levels.
Result<JsonNode> ParseJson(std::string_view text);

}  // namespace kestrel::avro
