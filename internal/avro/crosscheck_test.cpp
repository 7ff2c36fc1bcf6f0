// Cross-check of the encoder against an independent Avro implementation:
// random events are encoded with several schemas (the event fields under
// every type that accepts them, and extra fields whose defaults cover every
// Avro type), and Debian's python3-avro decodes each datum back, comparing
// it with the values expected (testdata/decode.py).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "internal/avro/converter.h"
#include "internal/avro/schema.h"
#include "internal/event/test_support.h"
#include "kit/json/text.h"

namespace kestrel::avro {
namespace {

using event::Event;
using event::FieldInfo;
using event::FieldKind;

// The probe in pythonHasAvro and the decoder run share this interpreter, so a probe that passes
// speaks for the one that decodes.
constexpr const char* kPython = "/usr/bin/python3";

// The test treats the last entry specially: its first event gets fixed values and its datum is
// compared byte for byte, so a new schema has to go before it.
const char* const kSchemas[] = {
    // The service's example schema.
    R"({"type":"record","name":"Event","fields":[
      {"name":"aa","type":"long"},{"name":"ab","type":"long"},{"name":"ad","type":"int"},
      {"name":"ae","type":"int"},{"name":"af","type":"int"},{"name":"ag","type":"long"},
      {"name":"ah","type":"string"},{"name":"ai","type":"string"},{"name":"aj","type":"long"},
      {"name":"ak","type":"int"},{"name":"al","type":"int"},{"name":"am","type":"int"},
      {"name":"an","type":"float"},{"name":"ao","type":"string"},{"name":"ap","type":"long"},
      {"name":"aq","type":"float"},{"name":"ar","type":"int"}]})",
    // Every field under another accepted type, in another order, namespaced.
    R"({"type":"record","name":"x.y.Wide","fields":[
      {"name":"ar","type":"double"},{"name":"aq","type":"double"},{"name":"ap","type":"double"},
      {"name":"ao","type":"string"},{"name":"an","type":"double"},{"name":"am","type":"float"},
      {"name":"al","type":"long"},{"name":"ak","type":"long"},{"name":"aj","type":"float"},
      {"name":"ai","type":"string"},{"name":"ah","type":"string"},{"name":"ag","type":"double"},
      {"name":"af","type":"float"},{"name":"ae","type":"double"},{"name":"ad","type":"long"},
      {"name":"ab","type":"int"},{"name":"aa","type":{"type":"long"}}]})",
    // Whole floats into integers.
    R"({"type":"record","name":"Whole","fields":[
      {"name":"an","type":"int"},{"name":"aq","type":"long"},{"name":"aa","type":"int"},
      {"name":"ag","type":"float"},{"name":"ad","type":"float"}]})",
    // A few event fields among extra fields with defaults of every type.
    R"({"type":"record","name":"Extras","namespace":"kestrel.test","fields":[
      {"name":"rec","type":{"type":"record","name":"Inner","fields":[
        {"name":"i","type":"int"},{"name":"s","type":"string","default":"dflt"},{"name":"d","type":"double"}]},
       "default":{"i":-5,"d":2.5}},
      {"name":"aa","type":"long"},
      {"name":"arr","type":{"type":"array","items":"long"},"default":[1,-2,300000000000]},
      {"name":"emptyarr","type":{"type":"array","items":"string"},"default":[]},
      {"name":"m","type":{"type":"map","values":{"type":"array","items":"float"}},
       "default":{"a":[0.1,1e-7,-0.0],"b":[],"\u00e9":[3]}},
      {"name":"emptymap","type":{"type":"map","values":"int"},"default":{}},
      {"name":"ah","type":"string"},
      {"name":"u1","type":["null","long"],"default":null},
      {"name":"u2","type":[{"type":"record","name":"P","fields":[{"name":"x","type":"boolean"}]},"null"],
       "default":{"x":true}},
      {"name":"u3","type":["string","Inner"],"default":"first"},
      {"name":"e","type":{"type":"enum","name":"Color","symbols":["RED","GREEN","BLUE"]},"default":"BLUE"},
      {"name":"fx","type":{"type":"fixed","name":"Hash","size":4},"default":"\u0000\u00ff\u0010a"},
      {"name":"fx0","type":{"type":"fixed","name":"Empty","size":0},"default":""},
      {"name":"by","type":"bytes","default":"\u00e9\u0001"},
      {"name":"list","type":{"type":"record","name":"Node","fields":[
        {"name":"v","type":"int"},{"name":"next","type":["null","Node"],"default":null}]},"default":{"v":1}},
      {"name":"an","type":"float"},
      {"name":"flt","type":"float","default":3},
      {"name":"flt2","type":"float","default":0.1},
      {"name":"dbl","type":"double","default":-1.5e300},
      {"name":"b","type":"boolean","default":false},
      {"name":"str","type":"string","default":"a\u2028<&>\u00e9\ud83d\ude00"},
      {"name":"lng","type":"long","default":-9223372036854775808},
      {"name":"int","type":"int","default":2147483647},
      {"name":"nul","type":"null","default":null},
      {"name":"ref","type":"Color","default":"RED"},
      {"name":"ref2","type":"kestrel.test.Inner","default":{"i":0,"s":"","d":0}}]})",
    // The datum of this one for DateTime 1 and Country "FR" is 02 04 46 52.
    R"({"type":"record","name":"Tiny","fields":[{"name":"aa","type":"long"},{"name":"ah","type":"string"}]})",
};

// With the five schemas above this makes 600 datums in one manifest.
constexpr int kEventsPerSchema = 120;

// Joins up to 39 pieces, each a whole UTF-8 character of one to four bytes, so the text is valid
// UTF-8 of at most 156 bytes and sometimes empty. Past 63 bytes the zigzag length prefix needs a
// second byte.
std::string randomText(std::mt19937_64& rng) {
  static const char* const pieces[] = {"a",
                                       "Z",
                                       "9",
                                       " ",
                                       "<",
                                       "\"",
                                       "\\",
                                       "\n",
                                       "\x7f",
                                       "\xC3\xA9",
                                       "\xE2\x80\xA8",
                                       "\xE2\x82\xAC",
                                       "\xF0\x9F\x98\x80"};
  std::string s;
  size_t n = rng() % 40;
  for (size_t i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
  return s;
}

// The top bits of one draw give a magnitude below 2^bits and a second draw gives the sign. bits
// must lie in 1 to 63: 0 would shift by the full width, and 64 could yield the lowest int64, whose
// negation overflows.
int64_t randomSigned(std::mt19937_64& rng, int bits) {
  int64_t v = static_cast<int64_t>(rng() >> (64 - bits));
  return rng() % 2 ? -v : v;
}

// A value for the event field `info` that the Avro type `type` accepts, and
// the value (as JSON) that the datum must decode to.
std::string setRandom(Event* e, const FieldInfo& info, Type type, std::mt19937_64& rng) {
  // Floating values go into the manifest as the 16 hex digits of their double, so no decimal
  // rounding can hide or cause a mismatch and -0.0 keeps its sign; 1.0 becomes 3ff0000000000000.
  // Widening a float to double first is exact.
  auto exactDouble = [](double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    char buf[40];
    std::snprintf(buf, sizeof buf, "{\"bits\":\"%016" PRIx64 "\"}", bits);
    return std::string(buf);
  };
  // The event field's kind picks the member to set, and the Avro type narrows the values to those
  // it can hold exactly.
  switch (info.kind) {
    case FieldKind::kInt64: {
      int64_t v = 0;
      switch (type) {
        // The magnitude is below 2^32 and the arithmetic shift halves it, rounding down, so the
        // result spans exactly the 32-bit range, -2^31 included.
        case Type::kInt: v = randomSigned(rng, 32) >> 1; break;
        // A float has 24 significant bits, so a 24-bit magnitude shifted left stays exact; the
        // shift is at most 39, which keeps it below 2^63.
        case Type::kFloat: v = randomSigned(rng, 24) << (rng() % 40); break;
        // The same for a double: 53 significant bits and a shift of at most 10 stay below 2^63.
        case Type::kDouble: v = randomSigned(rng, 53) << (rng() % 11); break;
        // The random right shift spreads the magnitudes from full 64-bit values down to 0 and -1,
        // so that short and long varints both occur.
        default: v = static_cast<int64_t>(rng()) >> (rng() % 64); break;
      }
      e->*info.i64 = v;
      return type == Type::kFloat || type == Type::kDouble ? exactDouble(static_cast<double>(v)) : std::to_string(v);
    }
    case FieldKind::kInt32: {
      // For a float, 24 bits shifted by at most 7 stay below 2^31. The other types accept any
      // int32, a double holding each one exactly.
      int32_t v = type == Type::kFloat ? static_cast<int32_t>(randomSigned(rng, 24) << (rng() % 8))
                                       : static_cast<int32_t>(rng());
      e->*info.i32 = v;
      return type == Type::kFloat || type == Type::kDouble ? exactDouble(v) : std::to_string(v);
    }
    case FieldKind::kFloat32: {
      float v = 0;
      switch (type) {
        // Scaling an integer by a power of two keeps it whole, as an integer type requires; 24
        // bits and an exponent of at most 6 stay below 2^30.
        case Type::kInt: v = std::ldexp(static_cast<float>(randomSigned(rng, 24)), static_cast<int>(rng() % 7)); break;
        case Type::kLong:
          // The exponent goes up to 38 here, so the magnitude stays below 2^62 and fits a long.
          v = std::ldexp(static_cast<float>(randomSigned(rng, 24)), static_cast<int>(rng() % 39));
          break;
        default: v = event::testing::RandomFloat(rng); break;
      }
      e->*info.f32 = v;
      // The float is whole in the integer cases, so the cast to int64 drops nothing.
      return type == Type::kInt || type == Type::kLong ? std::to_string(static_cast<int64_t>(v)) : exactDouble(v);
    }
    case FieldKind::kText: {
      e->*info.text = randomText(rng);
      std::string json;
      json::AppendJSONString(&json, e->*info.text);
      return json;
    }
  }
  return "null";
}

// The shell returns non-zero both when the interpreter is absent and when an import fails, so
// either one skips the test instead of failing it.
bool pythonHasAvro() {
  std::string command = std::string(kPython) + " -c 'import avro.io, avro.schema' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned because a negative char, such as 0xC3 where char is signed,
  // would index before the digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(CrossCheck, PythonAvroDecodesEveryDatum) {
  if (!pythonHasAvro()) GTEST_SKIP() << kPython << " cannot import avro (python3-avro is not installed)";

  // The fixed seed repeats the generator's sequence from run to run, so that a mismatch can be
  // reproduced.
  std::mt19937_64 rng(77);
  std::string manifest = R"({"cases":[)";
  int datums = 0;
  for (size_t s = 0; s < std::size(kSchemas); ++s) {
    Result<Converter> conv = Converter::New(kSchemas[s]);
    ASSERT_TRUE(conv.ok()) << conv.error().Text();
    // Parsed a second time for the test's own use: the root's field names and types decide which
    // random values each event gets.
    auto schema = SchemaSet::Parse(kSchemas[s]);
    ASSERT_TRUE(schema.ok());
    if (s > 0) manifest += ',';
    manifest += R"({"schema":)";
    json::AppendJSONString(&manifest, kSchemas[s]);
    manifest += R"(,"datums":[)";
    for (int i = 0; i < kEventsPerSchema; ++i) {
      Event e;
      std::string expected = "{";
      for (const Field& f : (*schema)->Root().fields) {
        int index = event::FieldIndexByKey(f.name);
        // A field that is no event field is filled from its schema default, so there is nothing to
        // set here and it is left out of the expected object.
        if (index < 0) continue;
        // The comma depends on what has been written, not on the field's position: the schema with
        // extra fields starts with a skipped one, and a comma by position would give "{,".
        if (expected.size() > 1) expected += ',';
        expected += '"' + f.name + "\":" + setRandom(&e, event::kFields[index], f.type->type, rng);
      }
      expected += '}';
      // This comes after the random fill, so it must replace both event fields and the whole
      // expected text.
      if (i == 0 && s == std::size(kSchemas) - 1) {
        e.DateTime = 1;
        e.Country = "FR";
        expected = R"({"aa":1,"ah":"FR"})";
      }
      Result<std::string> datum = conv->Encode(e);
      ASSERT_TRUE(datum.ok()) << datum.error().Text();
      if (i == 0 && s == std::size(kSchemas) - 1) {
        // By hand: 1 zigzags to 02, the length 2 to 04, and F and R are 46 and 52.
        EXPECT_EQ(hex(*datum), "02044652");
      }
      if (i > 0) manifest += ',';
      manifest += R"({"hex":")" + hex(*datum) + R"(","event":)" + expected + "}";
      ++datums;
    }
    manifest += "]}";
  }
  manifest += "]}";

  // mkdtemp writes the unique name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dirTemplate[] = "/tmp/kestrel-avro-crosscheck-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::filesystem::path dir(dirTemplate);
  std::filesystem::path manifestPath = dir / "manifest.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the decoder opens it.
  std::ofstream(manifestPath) << manifest;

  // Standard error joins the pipe, so a Python traceback ends up in the failure message.
  std::string command = std::string(kPython) + " " + KESTREL_AVRO_DECODER + " " + manifestPath.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // The loop above has read to end of file, so the child cannot be stuck on a full pipe while
  // pclose waits for it.
  int status = pclose(pipe);
  std::filesystem::remove_all(dir);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // A clean exit alone would not show that every datum was looked at, so the decoder's own count
  // must match too, here "checked 600 datums, 0 mismatched".
  EXPECT_NE(output.find("checked " + std::to_string(datums) + " datums, 0 mismatched"), std::string::npos) << output;
}

}  // namespace
}  // namespace kestrel::avro
