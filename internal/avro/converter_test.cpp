// The Converter's metrics over the life of a process: absent until the
// first encoding, then counted per call, errors counted from the first
// failure, and shared by a second Converter. Runs alone in its process,
// since the registry is process-wide.
#include "internal/avro/converter.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <sstream>

#include "kit/metrics/collectable.h"

namespace kestrel::avro {
namespace {

std::string exposition() {
  std::ostringstream os;
  prometheus::TextSerializer{}.Serialize(os, metrics::DefaultRegistry()->Collect());
  return os.str();
}

// The value of the sample line named `sample`, or "" when there is none.
std::string sampleValue(const std::string& text, const std::string& sample) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(sample + " ", 0) == 0) return line.substr(sample.size() + 1);
  }
  return "";
}

bool mentions(const std::string& text, const std::string& name) { return text.find(name) != std::string::npos; }

TEST(ConverterMetrics, AppearWithTheirFirstUpdate) {
  const std::string schema = R"({"type":"record","name":"E","fields":[{"name":"aa","type":"long"}]})";
  Result<Converter> c = Converter::New(schema);
  ASSERT_TRUE(c.ok()) << c.error().Text();

  std::string text = exposition();
  EXPECT_FALSE(mentions(text, "avro_converter_avro_encode_requests")) << text;
  EXPECT_FALSE(mentions(text, "avro_converter_avro_encode_errors")) << text;
  EXPECT_FALSE(mentions(text, "avro_converter_avro_encode_delay")) << text;

  event::Event e;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c->Encode(e).ok());
  text = exposition();
  EXPECT_EQ(sampleValue(text, "avro_converter_avro_encode_requests"), "10") << text;
  EXPECT_FALSE(mentions(text, "avro_converter_avro_encode_errors")) << text;
  EXPECT_EQ(sampleValue(text, "avro_converter_avro_encode_delay_count"), "10") << text;
  EXPECT_NE(sampleValue(text, "avro_converter_avro_encode_delay_sum"), "") << text;
  EXPECT_FALSE(mentions(text, "quantile")) << text;
  EXPECT_TRUE(mentions(text, "# HELP avro_converter_avro_encode_requests Total avro encoding requests processed."));
  EXPECT_TRUE(mentions(text, "# TYPE avro_converter_avro_encode_delay summary"));

  // A second Converter shares the metrics rather than colliding with them.
  Result<Converter> failing = Converter::New(
      R"({"type":"record","name":"E","fields":[{"name":"aa","type":"long"},{"name":"zz","type":"long"}]})");
  ASSERT_TRUE(failing.ok()) << failing.error().Text();
  ASSERT_FALSE(failing->Encode(e).ok());
  text = exposition();
  EXPECT_EQ(sampleValue(text, "avro_converter_avro_encode_requests"), "11") << text;
  EXPECT_EQ(sampleValue(text, "avro_converter_avro_encode_errors"), "1") << text;
  EXPECT_EQ(sampleValue(text, "avro_converter_avro_encode_delay_count"), "11") << text;
  EXPECT_TRUE(mentions(
      text, "# HELP avro_converter_avro_encode_errors Total number of errors trying to encoding data into Avro."));
}

}  // namespace
}  // namespace kestrel::avro
