// Shape: the settings that choose the value's framing and the key, the
// errors -check-config shows for them, and the frame's bytes.
#include "internal/record/shape.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kestrel::record {
namespace {

// One numeric and one string field, so that the table can key on either kind; "zz" is in neither
// place and gives the unknown-field error.
constexpr std::string_view kSchema = R"({"type": "record", "name": "E", "fields": [
  {"name": "ab", "type": "long"}, {"name": "ah", "type": "string"}]})";

// Loads `yaml` through a real file, as the service's settings are. The process id in the name
// keeps test processes running side by side apart; within one process the same path is reused, one
// call at a time.
config::Settings fromYaml(const std::string& yaml) {
  const auto path = std::filesystem::temp_directory_path() / ("kestrel-shape-" + std::to_string(getpid()) + ".yaml");
  // The temporary stream closes at the end of this statement, so the text is on file before Load
  // reads it.
  std::ofstream(path) << yaml;
  config::Settings s = config::Settings::Default();
  s.primaryPath = path.string();
  s.defaultPath = path.string();
  // Load returns an Error, which tests true when set. EXPECT and not ASSERT, because ASSERT cannot
  // be used in a function that returns a value.
  EXPECT_FALSE(s.Load());
  std::filesystem::remove(path);
  return s;
}

TEST(ShapeTest, SettingsTable) {
  struct Case {
    const char* yaml;
    // Compared as a prefix of the error's text, so a case pins the key and the start of the
    // reason, not the full wording.
    const char* error;  // "": accepted
    size_t frame;
    bool keyed;
  };
  const Case cases[] = {
      {"kafka: {topic: t}", "", 0, false},
      {"kafka: {value_format: avro}", "", 0, false},
      {"kafka: {value_format: registry, schema_id: 7}", "", kFrameBytes, false},
      {"kafka: {value_format: registry, schema_id: 0}", "", kFrameBytes, false},
      {"kafka: {value_format: registry, schema_id: 2147483647, key_field: ah}", "", kFrameBytes, true},
      {"kafka: {key_field: ab}", "", 0, true},
      {"kafka: {value_format: registry}", "kafka.schema_id: must be", 0, false},
      {"kafka: {value_format: registry, schema_id: \"7\"}", "kafka.schema_id: must be", 0, false},
      {"kafka: {value_format: registry, schema_id: -1}", "kafka.schema_id: -1 is outside", 0, false},
      {"kafka: {value_format: registry, schema_id: 2147483648}", "kafka.schema_id: 2147483648 is outside", 0, false},
      {"kafka: {value_format: json}", "kafka.value_format: \"json\" is not", 0, false},
      {"kafka: {key_field: zz}", "kafka.key_field: the schema's record has no field \"zz\"", 0, false},
  };
  for (const Case& c : cases) {
    Result<Shape> s = Shape::New(fromYaml(c.yaml), kSchema);
    if (*c.error) {
      // Ends the test if the settings were accepted, before error() is asked of a result that
      // holds a shape.
      ASSERT_FALSE(s) << c.yaml;
      EXPECT_TRUE(s.error().Text().starts_with(c.error)) << c.yaml << " -> " << s.error().Text();
      continue;
    }
    ASSERT_TRUE(s) << c.yaml << " -> " << s.error().Text();
    EXPECT_EQ(s->FrameSize(), c.frame) << c.yaml;
    EXPECT_EQ(s->Keyed(), c.keyed) << c.yaml;
  }
}

TEST(ShapeTest, FrameIsZeroThenIdBigEndianThenDatum) {
  struct Case {
    uint32_t id;
    std::string frame;
  };
  // The explicit length 5 is needed: built from the pointer alone, each string would end at its
  // leading zero byte and come out empty.
  const Case cases[] = {
      {0, std::string("\x00\x00\x00\x00\x00", 5)},
      {42, std::string("\x00\x00\x00\x00\x2a", 5)},
      {0x01020304, std::string("\x00\x01\x02\x03\x04", 5)},
      {2147483647, std::string("\x00\x7f\xff\xff\xff", 5)},
  };
  // Shared by all the cases and longer than any result, so a Frame that appended, or left an old
  // tail behind, would fail the first comparison.
  std::string value = "left over from the send before, longer than this one";
  for (const Case& c : cases) {
    Shape::Registry(c.id).Frame("datum", &value);
    EXPECT_EQ(value, c.frame + "datum") << c.id;
  }
  // The value still holds a framed datum here, so this also shows that an unframed shape leaves no
  // prefix from before.
  Shape().Frame("datum", &value);
  EXPECT_EQ(value, "datum");
}

}  // namespace
}  // namespace kestrel::record
