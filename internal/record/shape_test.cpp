// Shape: the value's framing and the key its options choose, the key
// field's error, and the frame's bytes.
#include "internal/record/shape.h"

#include <gtest/gtest.h>

namespace kestrel::record {
namespace {

// Checks a shape made from options, then the bytes it puts before a datum. The first test runs New
// over framed, keyed, plain and failing options; the second calls Registry and Frame directly,
// where the exact bytes matter. The schema offers a long and a string to key on, and no "zz".
constexpr std::string_view kSchema = R"({"type": "record", "name": "E", "fields": [
  {"name": "ab", "type": "long"}, {"name": "ah", "type": "string"}]})";

TEST(ShapeTest, OptionsTable) {
  struct Case {
    ShapeOptions options;
    const char* error;  // "": made
    size_t frame;
    bool keyed;
  };
  const Case cases[] = {
      {{}, "", 0, false},
      {{.registryId = 7, .keyField = ""}, "", kFrameBytes, false},
      {{.registryId = std::nullopt, .keyField = "ab"}, "", 0, true},
      {{.registryId = 2147483647, .keyField = "ah"}, "", kFrameBytes, true},
      {{.registryId = std::nullopt, .keyField = "zz"}, "the schema's record has no field \"zz\"", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.keyField);
    Result<Shape> s = Shape::New(c.options, kSchema);
    // A wanted error is compared as a prefix, and the case ends there because a failed result
    // holds no shape to look at.
    if (*c.error) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Text().starts_with(c.error)) << s.error().Text();
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->FrameSize(), c.frame);
    EXPECT_EQ(s->Keyed(), c.keyed);
  }
}

TEST(ShapeTest, FrameIsZeroThenIdBigEndianThenDatum) {
  struct Case {
    uint32_t id;
    std::string frame;
  };
  // The length is given because the frames hold zero bytes, at which a plain C string would end.
  const Case cases[] = {
      {0, std::string("\x00\x00\x00\x00\x00", 5)},
      {42, std::string("\x00\x00\x00\x00\x2a", 5)},
      {0x01020304, std::string("\x00\x01\x02\x03\x04", 5)},
      {2147483647, std::string("\x00\x7f\xff\xff\xff", 5)},
  };
  // One string serves all cases, so bytes that Frame failed to replace would show.
  std::string value = "left over from the send before, longer than this one";
  for (const Case& c : cases) {
    Shape::Registry(c.id).Frame("datum", &value);
    EXPECT_EQ(value, c.frame + "datum") << c.id;
  }
  Shape().Frame("datum", &value);
  EXPECT_EQ(value, "datum");
}

}  // namespace
}  // namespace kestrel::record
