// KeyField: reads one top-level field of the schema's record back out of a
// datum, in its plain text form, for use as a Kafka record key. Items in the
// buffer hold datums, not events, so the key is found at send time: the
// fields before it are skipped by their types (no value is built), then the
// field itself is decoded.
//
// The plain text form: the event's text form of that field, without JSON
// quotes for strings (64-bit and 32-bit integers in decimal, floats in their
// shortest round-trip form as the text form writes them). A field the event
// does not have (a schema field filled from its default) is written by its
// Avro type: booleans as true/false, doubles in their shortest round-trip
// form, bytes and fixed as their raw bytes, an enum as its symbol. A null
// value, or the null branch of a union, gives no key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/avro/schema.h"
#include "kit/result/result.h"

namespace kestrel::avro {

class KeyField {
  struct Token {};

 public:
  // Fails when the schema text is not valid, its root is not a record,
  // the record has no field `name`, or the field's type has no plain text
  // form (a record, an array, a map, or a union with such a branch).
  static Result<KeyField> New(std::string_view schemaText, std::string_view name);

  KeyField(Token, std::shared_ptr<const SchemaSet> schema, std::vector<const Schema*> before, const Schema* field,
           int eventField);

  // The key of `datum`: a view into `datum` (strings, bytes, fixed, enum
  // symbols are views into the schema) or into *scratch, which is replaced
  // and keeps its capacity. False when the value is null or the datum ends
  // early or is malformed: the record then goes without a key.
  bool Read(std::string_view datum, std::string* scratch, std::string_view* key) const;

 private:
  std::shared_ptr<const SchemaSet> schema_;  // owns the nodes below
  std::vector<const Schema*> before_;        // the types of the fields before the key field
  const Schema* field_;
  int eventField_;  // index in event::kFields, or -1 for a field the event does not have
};

}  // namespace kestrel::avro
