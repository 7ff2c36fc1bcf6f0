// KeyField: every type a schema field can have read back in its plain text
// form from one datum, with every kind of field before it skipped; a null
// value and a cut datum give no key; fields without a text form are refused.
#include "internal/avro/keyfield.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/avro/binary.h"

namespace kestrel::avro {
namespace {

// Fields the event does not have (f_*) come first, so that reading the
// event's fields skips one of each kind; "aq" and "aj" are event fields the
// schema widens to double.
constexpr std::string_view kSchema = R"({"type": "record", "name": "E", "fields": [
  {"name": "f_bool", "type": "boolean", "default": true},
  {"name": "f_arr", "type": {"type": "array", "items": "long"}, "default": []},
  {"name": "f_map", "type": {"type": "map", "values": "string"}, "default": {}},
  {"name": "f_rec", "type": {"type": "record", "name": "R", "fields": [
      {"name": "a", "type": "int"}, {"name": "b", "type": "string"}]}, "default": {"a": 0, "b": ""}},
  {"name": "f_fixed", "type": {"type": "fixed", "name": "F", "size": 3}, "default": "abc"},
  {"name": "f_enum", "type": {"type": "enum", "name": "N", "symbols": ["A", "B", "C"]}, "default": "A"},
  {"name": "f_bytes", "type": "bytes", "default": ""},
  {"name": "f_union_null", "type": ["null", "string"], "default": null},
  {"name": "f_union_text", "type": ["null", "string"], "default": null},
  {"name": "f_null", "type": "null", "default": null},
  {"name": "f_double", "type": "double", "default": 0},
  {"name": "f_float", "type": "float", "default": 0},
  {"name": "ab", "type": "long"},
  {"name": "ad", "type": "int"},
  {"name": "an", "type": "float"},
  {"name": "aq", "type": "double"},
  {"name": "ah", "type": "string"},
  {"name": "aj", "type": "double"}
]})";

std::string datum() {
  std::string d;
  d += '\x01';  // f_bool: true
  AppendLong(&d, -2);
  AppendLong(&d, 2);  // f_arr: a block of 2 items, 2 bytes,
  AppendLong(&d, 1);
  AppendLong(&d, -1);  //   given with its size in bytes
  AppendLong(&d, 0);
  AppendLong(&d, 1);
  AppendBytes(&d, "k");
  AppendBytes(&d, "v");
  AppendLong(&d, 0);  // f_map
  AppendLong(&d, 5);
  AppendBytes(&d, "r");                         // f_rec
  d += "xyz";                                   // f_fixed
  AppendLong(&d, 2);                            // f_enum: C
  AppendBytes(&d, std::string("\x00\xff", 2));  // f_bytes
  AppendLong(&d, 0);                            // f_union_null: null
  AppendLong(&d, 1);
  AppendBytes(&d, "u");                         // f_union_text
  AppendDouble(&d, 0.25);                       // f_double
  AppendFloat(&d, 2.5f);                        // f_float
  AppendLong(&d, -42);                          // ab
  AppendLong(&d, 7);                            // ad
  AppendFloat(&d, 1.5f);                        // an
  AppendDouble(&d, static_cast<double>(0.1f));  // aq: the event's float 0.1, widened
  AppendBytes(&d, "DE");                        // ah
  AppendDouble(&d, 12.0);                       // aj: the event's 64-bit integer 12
  return d;
}

std::optional<std::string> keyOf(std::string_view field, std::string_view d) {
  Result<KeyField> k = KeyField::New(kSchema, field);
  if (!k) {
    ADD_FAILURE() << field << ": " << k.error().Text();
    return std::nullopt;
  }
  std::string scratch;
  std::string_view key;
  if (!k->Read(d, &scratch, &key)) return std::nullopt;
  return std::string(key);
}

TEST(KeyFieldTest, EachTypeInItsPlainTextForm) {
  struct Case {
    const char* field;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"f_bool", "true"},
      {"f_fixed", "xyz"},
      {"f_enum", "C"},
      {"f_bytes", std::string("\x00\xff", 2)},
      {"f_union_null", std::nullopt},
      {"f_union_text", "u"},
      {"f_null", std::nullopt},
      {"f_double", "0.25"},
      {"f_float", "2.5"},
      {"ab", "-42"},
      {"ad", "7"},
      {"an", "1.5"},
      {"aq", "0.1"},  // the event's form of its float, not the double's digits
      {"ah", "DE"},
      {"aj", "12"},
  };
  const std::string d = datum();
  for (const Case& c : cases) EXPECT_EQ(keyOf(c.field, d), c.key) << c.field;
}

TEST(KeyFieldTest, CutDatumGivesNoKey) {
  const std::string d = datum();
  Result<KeyField> k = KeyField::New(kSchema, "aj");
  ASSERT_TRUE(k);
  std::string scratch;
  std::string_view key;
  ASSERT_TRUE(k->Read(d, &scratch, &key));
  for (size_t n = 0; n < d.size(); ++n) {
    EXPECT_FALSE(k->Read(std::string_view(d).substr(0, n), &scratch, &key)) << n;
  }
  // A union branch out of range is malformed, not a key.
  Result<KeyField> u = KeyField::New(kSchema, "f_union_text");
  ASSERT_TRUE(u);
  std::string bad = d;
  bad[23] = '\x04';  // f_union_text's branch index (after 23 bytes): 2 of 2 branches
  ASSERT_EQ(d[23], '\x02');
  EXPECT_FALSE(u->Read(bad, &scratch, &key));
}

TEST(KeyFieldTest, RefusesFieldsWithoutTextForm) {
  struct Case {
    std::string_view schema;
    const char* field;
    const char* error;
  };
  const Case cases[] = {
      {kSchema, "ac", "no field \"ac\""},
      {kSchema, "f_arr", "has no plain text form"},
      {kSchema, "f_map", "has no plain text form"},
      {kSchema, "f_rec", "has no plain text form"},
      {R"({"type": "record", "name": "E", "fields": [{"name": "u", "type": ["null",
          {"type": "array", "items": "int"}]}]})",
       "u", "has no plain text form"},
      {R"("string")", "ab", "not a record"},
      {R"({"type": "record")", "ab", ""},
  };
  for (const Case& c : cases) {
    Result<KeyField> k = KeyField::New(c.schema, c.field);
    ASSERT_FALSE(k) << c.field;
    EXPECT_NE(k.error().Text().find(c.error), std::string::npos) << k.error().Text();
  }
}

}  // namespace
}  // namespace kestrel::avro
