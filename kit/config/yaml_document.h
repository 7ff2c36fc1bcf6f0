// Reading a YAML document into the configuration tree.
//
// Mapping keys are lower-cased (ASCII letters) so that look-ups can ignore
// case; values keep their case. Plain scalars are resolved by the YAML 1.2
// core schema: null and ~, true/false, decimal, 0o and 0x integers, and
// floats (.inf, .nan included). Plain yes/no/on/off stay text, and quoted or
// block scalars are always text.
#pragma once

#include <string>
#include <string_view>

#include "kit/config/settings.h"
#include "kit/result/result.h"

namespace kestrel::config {

// Parses `text` as one YAML document whose top level is a mapping (or
// empty). The error carries the parser's message, without any prefix.
Result<Value> ParseYamlDocument(const std::string& text);

// The value of a plain (unquoted, untagged) scalar under the core schema.
Value ResolvePlainScalar(std::string_view text);

// Lower-cases ASCII letters.
std::string LowerAscii(std::string_view s);

// A copy of v in which every mapping key, at any depth, is lower-cased.
Value LowerKeys(const Value& v);

}  // namespace kestrel::config
