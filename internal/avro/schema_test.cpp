// Tests of the schema parser: what it refuses and why, what it accepts, and
// the binary encoding of default values.
#include "internal/avro/schema.h"

#include <gtest/gtest.h>

#include "internal/avro/test_hex.h"

namespace kestrel::avro {
namespace {

// A record with one field of the given type (JSON) and default (JSON, or
// empty for none).
std::string oneField(const std::string& type, const std::string& def = "") {
  // Both arguments are pasted in as raw JSON, so a type name needs its own quotation marks: "long"
  // in quotes with default 1.5 gives a field {"name":"f","type":"long","default":1.5}. A null
  // default has to be passed as the text null, because an empty string leaves the attribute out.
  return R"({"type":"record","name":"R","fields":[{"name":"f","type":)" + type +
         (def.empty() ? "" : R"(,"default":)" + def) + "}]}";
}

// Compares whole messages, so it pins down the wording, the context put in front of it (record,
// field, item or key) and which check reports first. A change to a message in the parser or in the
// JSON reader has to be repeated here.
TEST(SchemaParse, RefusesInvalidSchemas) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid JSON at offset 0: the document is empty"},
      {R"({"type":"record")", "invalid JSON at offset 16: missing a comma or '}' after an object member"},
      {"\"lon\"", R"(unknown type "lon")"},
      {"42", "a schema is a JSON string, object or array, not a number"},
      {"null", "a schema is a JSON string, object or array, not null"},
      {R"({"name":"x"})", R"(a schema object needs a "type" string, in {"name":"x"})"},
      {R"({"type":"recrod","name":"R","fields":[]})", R"(unknown type "recrod")"},
      {R"({"type":"record","fields":[]})", R"(a record needs a "name" string)"},
      {R"({"type":"record","name":"9R","fields":[]})",
       R"(invalid name "9R": a name starts with a letter or "_" and goes on with letters, digits or "_")"},
      {R"({"type":"record","name":"a..R","fields":[]})",
       R"(invalid name "a..R": a name starts with a letter or "_" and goes on with letters, digits or "_")"},
      {R"({"type":"record","name":"R","namespace":"x-y","fields":[]})",
       R"(invalid namespace "x-y": a name starts with a letter or "_" and goes on with letters, digits or "_")"},
      {R"({"type":"record","name":"int","fields":[]})", R"("int" is a primitive type and cannot be redefined)"},
      {R"({"type":"record","name":"R"})", R"(record "R" needs a "fields" array)"},
      {R"({"type":"record","name":"R","fields":[{"name":"aa","type":"long"},{"name":"aa","type":"int"}]})",
       R"(record "R" has two fields named "aa")"},
      {R"({"type":"record","name":"R","fields":[{"name":"a-b","type":"long"}]})",
       R"(record "R", field "a-b": invalid field name "a-b": a name starts with a letter or "_" and goes on with letters, digits or "_")"},
      {R"({"type":"record","name":"R","fields":[{"name":"f"}]})", R"(record "R", field "f": the field needs a "type")"},
      {R"({"type":"record","name":"R","fields":["f"]})", R"(record "R": a field is a JSON object, not "f")"},
      {oneField(R"("Missing")"), R"(record "R", field "f": unknown type "Missing")"},
      {R"({"type":"record","name":"R","fields":[{"name":"f","type":"long","order":"up"}]})",
       R"(record "R", field "f": "order" is "ascending", "descending" or "ignore", not "up")"},
      {R"({"type":"record","name":"R","aliases":["ok","not ok"],"fields":[]})",
       R"(the "aliases" of "R" hold "not ok", which is not a name)"},
      {R"(["null",["int"]])", "a union cannot directly contain another union"},
      {R"(["int","long","int"])", R"(a union contains "int" twice)"},
      {R"([{"type":"array","items":"int"},{"type":"array","items":"long"}])",
       R"(a union contains array of "long" twice)"},
      {R"([{"type":"fixed","name":"F","size":1},"F"])", R"(a union contains fixed "F" twice)"},
      {R"({"type":"array"})", R"(an array schema needs "items")"},
      {R"({"type":"map","values":"nope"})", R"(in map values: unknown type "nope")"},
      {R"({"type":"enum","name":"E","symbols":["A","A"]})", R"(enum "E": duplicate symbol "A")"},
      {R"({"type":"enum","name":"E","symbols":["A","1"]})", R"(enum "E": invalid symbol "1")"},
      {R"({"type":"enum","name":"E","symbols":["A"],"default":"B"})",
       R"(enum "E": invalid default: enum "E" takes one of its symbols, not "B")"},
      {R"({"type":"fixed","name":"F","size":-1})", R"(fixed "F" needs a "size" that is a non-negative integer)"},
      {R"({"type":"fixed","name":"F","size":1.5})", R"(fixed "F" needs a "size" that is a non-negative integer)"},
      {R"([{"type":"fixed","name":"F","size":1},{"type":"enum","name":"F","symbols":["A"]}])",
       R"(in a union: type "F" is defined twice)"},
      {R"({"type":"record","name":"R","type":"record","fields":[]})",
       R"(invalid JSON at offset 34: duplicate key "type" in a JSON object)"},
      // Defaults that do not match their types.
      {oneField(R"("long")", "1.5"),
       R"(record "R", field "f": invalid default: "long" takes an integer within 64 bits, without fraction or exponent, not 1.5)"},
      {oneField(R"("int")", "2147483648"),
       R"(record "R", field "f": invalid default: "int" takes an integer within 32 bits, without fraction or exponent, not 2147483648)"},
      {oneField(R"("float")", "1e39"),
       R"(record "R", field "f": invalid default: "float" takes a number within the range of a 32-bit float, not 1e39)"},
      {oneField(R"("string")", "null"), R"(record "R", field "f": invalid default: "string" takes a string, not null)"},
      {oneField(R"("bytes")", R"("\u0100")"),
       R"(record "R", field "f": invalid default: "bytes" takes a string of code points 0 to 255, not "Ā")"},
      {oneField(R"({"type":"fixed","name":"F","size":2})", R"("abc")"),
       R"(record "R", field "f": invalid default: fixed "F" takes a string of 2 code points 0 to 255, not "abc")"},
      {oneField(R"(["null","long"])", "1"),
       R"(record "R", field "f": invalid default: a default of union ["null", "long"] is a value of its first type: "null" takes null, not 1)"},
      {oneField(R"({"type":"array","items":"int"})", R"([1,"x"])"),
       R"(record "R", field "f": invalid default: item 1: "int" takes an integer within 32 bits, without fraction or exponent, not "x")"},
      {oneField(R"({"type":"map","values":"boolean"})", R"({"k":1})"),
       R"(record "R", field "f": invalid default: key "k": "boolean" takes true or false, not 1)"},
      {oneField(R"({"type":"record","name":"S","fields":[{"name":"x","type":"int"}]})", "{}"),
       R"(record "R", field "f": invalid default: record "S" needs a value for field "x", which has no default)"},
      {oneField(R"({"type":"enum","name":"E","symbols":["A"]})", R"("B")"),
       R"(record "R", field "f": invalid default: enum "E" takes one of its symbols, not "B")"},
      // A record whose default refers to itself without end.
      {R"({"type":"record","name":"L","fields":[{"name":"next","type":"L","default":{}}]})",
       R"(record "L", field "next": invalid default: field "next": field "next": )"},
      {"\"\xff\"", "invalid JSON at offset 1: invalid encoding in string"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = SchemaSet::Parse(text);
    // Must be an ASSERT: the lines below read the error, which exists only if the parse failed. It
    // ends the test at the first schema that is wrongly accepted, whereas a wrong message lets the
    // remaining cases run.
    ASSERT_FALSE(parsed.ok()) << text;
    // Used for the record that contains itself, whose error repeats the field context once per
    // level until the depth limit. Comparing the beginning keeps the test independent of that
    // limit. back() needs a non-empty message, so a case cannot leave it blank.
    if (message.back() == ' ') {
      // An error shorter than the expected prefix is no problem: substr then returns all of it and
      // the comparison fails.
      EXPECT_EQ(parsed.error().Text().substr(0, message.size()), message) << text;
    } else {
      EXPECT_EQ(parsed.error().Text(), message) << text;
    }
  }
}

// Checks acceptance alone; the resulting graph is not inspected, so a name that resolved to the
// wrong type would go unnoticed as long as it resolved.
TEST(SchemaParse, AcceptsNamesReferencesAndAttributes) {
  // In the namespace case, "E" is found as a.b.E, while "G", defined with an empty namespace, is
  // missed as a.b.G and then found as plain G. The union case holds two fixed types, which may
  // stand side by side because their names differ. The line breaks inside the raw literals are
  // plain JSON whitespace.
  const std::string cases[] = {
      "\"long\"",
      R"({"type":"long","logicalType":"timestamp-millis"})",
      R"({"type":"record","name":"Event","doc":"d","fields":[]})",
      R"({"type":"error","name":"Failure","fields":[]})",
      // A recursive record; its default ends the recursion.
      R"({"type":"record","name":"Node","fields":[{"name":"next","type":["null","Node"],"default":null}]})",
      // Names resolve in the enclosing namespace, then in the null one;
      // dotted names carry their own namespace.
      R"({"type":"record","name":"R","namespace":"a.b","fields":[
          {"name":"e","type":{"type":"enum","name":"E","symbols":["X","Y"],"default":"Y"}},
          {"name":"e2","type":"E"},{"name":"e3","type":"a.b.E"},{"name":"e4","type":{"type":"E"}},
          {"name":"f","type":{"type":"fixed","name":"c.F","size":16}},{"name":"f2","type":"c.F"},
          {"name":"g","type":{"type":"record","name":"G","namespace":"","fields":[]}},{"name":"g2","type":"G"}]})",
      R"(["null","int","long",{"type":"array","items":"int"},{"type":"map","values":"int"},
          {"type":"fixed","name":"F","size":1},{"type":"fixed","name":"F2","size":1}])",
      R"({"type":"record","name":"R","fields":[{"name":"f","type":"int","order":"descending","aliases":["g"],"doc":"x"}]})",
  };
  for (const std::string& text : cases) {
    auto parsed = SchemaSet::Parse(text);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful parse.
    EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error().Text();
  }
}

// Covers the nested forms in one string: map and array descend into their items, primitives keep
// their quotation marks, and the record shows its full name, "n.R", made from namespace and name.
TEST(SchemaParse, DescribesTypes) {
  auto parsed = SchemaSet::Parse(R"(["null",{"type":"map","values":{"type":"array","items":"float"}},
      {"type":"record","name":"R","namespace":"n","fields":[]}])");
  // Ends the test before the result is dereferenced, which needs a successful parse.
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  EXPECT_EQ((*parsed)->Root().Describe(), R"(union ["null", map of array of "float", record "n.R"])");
}

// Encodes a value straight against the root schema, without a record around it. Parsing a record
// type also runs the encoder on that record's own field defaults, so a fault there would show up
// as a parse failure.
TEST(EncodeDefault, WritesEachTypeInBinary) {
  // Type and value are JSON texts; bytes is the expected output in hex, empty where nothing is
  // written, as for null. Some by hand: the int -2147483648 becomes 4294967295 in zigzag form,
  // hence ff ff ff ff 0f; the float 1.5 is 3fc00000, stored with its low byte first. For
  // {"a":3,"ignored":true}, a gives 06, the unknown member is skipped, and b falls back to "z",
  // written as 02 7a.
  const struct {
    std::string type, value, bytes;
  } cases[] = {
      {R"("null")", "null", ""},
      {R"("boolean")", "true", "01"},
      {R"("boolean")", "false", "00"},
      {R"("int")", "-1", "01"},
      {R"("int")", "64", "80 01"},
      {R"("int")", "-2147483648", "ff ff ff ff 0f"},
      {R"("long")", "9223372036854775807", "fe ff ff ff ff ff ff ff ff 01"},
      {R"("float")", "1.5", "00 00 c0 3f"},
      {R"("float")", "0.1", "cd cc cc 3d"},
      {R"("double")", "0.1", "9a 99 99 99 99 99 b9 3f"},
      {R"("double")", "-2", "00 00 00 00 00 00 00 c0"},
      {R"("string")", R"("FR")", "04 46 52"},
      {R"("string")", R"("é")", "04 c3 a9"},
      {R"("bytes")", R"("\u0000\u00ff")", "04 00 ff"},
      {R"({"type":"fixed","name":"F","size":3})", R"("a\u00e9b")", "61 e9 62"},
      {R"({"type":"enum","name":"E","symbols":["A","B","C"]})", R"("C")", "04"},
      {R"({"type":"array","items":"int"})", "[]", "00"},
      {R"({"type":"array","items":"int"})", "[1,2]", "04 02 04 00"},
      {R"({"type":"map","values":"long"})", "{}", "00"},
      {R"({"type":"map","values":"long"})", R"({"a":1})", "02 02 61 02 00"},
      {R"(["null","string"])", "null", "00"},
      {R"(["string","null"])", R"("x")", "00 02 78"},
      {R"({"type":"record","name":"S","fields":[{"name":"a","type":"int"},{"name":"b","type":"string","default":"z"}]})",
       R"({"a":3,"ignored":true})", "06 02 7a"},
      {R"({"type":"record","name":"S","fields":[{"name":"a","type":"int"},{"name":"b","type":"string","default":"z"}]})",
       R"({"b":"","a":0})", "00 00"},
  };
  for (const auto& c : cases) {
    // Stays in scope through the whole iteration, because the set owns the schema that Root()
    // refers to.
    auto parsed = SchemaSet::Parse(c.type);
    ASSERT_TRUE(parsed.ok()) << c.type << ": " << parsed.error().Text();
    // The value goes through the same JSON reader as a schema, so numbers reach the encoder as
    // their source text.
    auto value = ParseJson(c.value);
    ASSERT_TRUE(value.ok()) << c.value;
    // A fresh string for each case, since EncodeDefault appends and bytes from an earlier case
    // would spoil the comparison.
    std::string out;
    Error e = EncodeDefault((*parsed)->Root(), *value, &out);
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the encoding
    // succeeded.
    ASSERT_FALSE(e) << c.type << " " << c.value << ": " << e.Text();
    // Compared as hex so that a mismatch prints readable bytes instead of control characters.
    EXPECT_EQ(SpacedHex(out), c.bytes) << c.type << " " << c.value;
  }
}

}  // namespace
}  // namespace kestrel::avro
