// Tests of reading datums back into events: round trips through every kind
// of step, and damaged or foreign datums refused with the field and offset.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/avro/codec.h"
#include "internal/avro/test_hex.h"

namespace kestrel::avro {
namespace {

using event::Event;

// Aborts after recording the failure, since *c must hold a codec to be moved out and a test has
// nothing to run without one.
std::unique_ptr<const Codec> compile(const std::string& schema) {
  Result<std::unique_ptr<const Codec>> c = Codec::Compile(schema);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  if (!c.ok()) std::abort();
  return std::move(*c);
}

std::string bytesOf(std::string_view spacedHex) {
  std::string out;
  // A byte takes three characters, two digits and a space, with no space after the last: "02 03"
  // has size 5 and gives bytes at offsets 0 and 3. Empty text gives no bytes.
  for (size_t i = 0; i + 1 < spacedHex.size(); i += 3) {
    out.push_back(static_cast<char>(std::stoi(std::string(spacedHex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Every event field under its own type, beside defaults of other types
// (constant steps); and every field under another type that accepts it.
const char* const kNatural = R"({"type":"record","name":"E","fields":[
  {"name":"aa","type":"long"},{"name":"x","type":["null","string"],"default":null},
  {"name":"ab","type":"long"},{"name":"ag","type":"long"},{"name":"aj","type":"long"},{"name":"ap","type":"long"},
  {"name":"ad","type":"int"},{"name":"ae","type":"int"},{"name":"af","type":"int"},{"name":"ak","type":"int"},
  {"name":"al","type":"int"},{"name":"am","type":"int"},{"name":"ar","type":"int"},
  {"name":"an","type":"float"},{"name":"aq","type":"float"},
  {"name":"ah","type":"string"},{"name":"y","type":"double","default":1.5},{"name":"ai","type":"string"},
  {"name":"ao","type":"string"},{"name":"z","type":{"type":"array","items":"long"},"default":[7]}]})";
// The fields here reach each converting step but kLongFromFloat. kWholeFloat adds that one,
// because "an" is already taken as a double.
const char* const kWide = R"({"type":"record","name":"W","fields":[
  {"name":"aa","type":"int"},{"name":"ab","type":"float"},{"name":"ag","type":"double"},
  {"name":"ad","type":"long"},{"name":"ae","type":"float"},{"name":"af","type":"double"},
  {"name":"an","type":"double"},{"name":"aq","type":"int"},{"name":"ar","type":"long"},
  {"name":"ak","type":{"type":"long"}}]})";
const char* const kWholeFloat = R"({"type":"record","name":"F","fields":[{"name":"an","type":"long"}]})";

// Each event is written, read back into an event with stale contents, and written again, so both
// the values and the bytes have to survive.
TEST(Read, GivesBackTheEventWritten) {
  Event plain;
  Event full;
  full.DateTime = 1700000000;
  full.UserID = -1;
  // The zig-zag forms of both 64-bit limits fill all ten varint bytes, ending in 01, the largest
  // tenth byte that readLong accepts.
  full.RegionGeonameID = INT64_MAX;
  full.SiteID = INT64_MIN;
  full.ClientID = 1LL << 40;
  full.BrowserID = INT32_MIN;
  full.BrowserVersion = INT32_MAX;
  // -64 and 63 are the two ends of the one-byte varint range, written as 7f and 7e.
  full.EventType = -64;
  full.OsID = 63;
  full.DeviceTypeID = 1;
  full.DeviceID = -1;
  full.VerificationMethod = 1000;
  full.CostEUR = 0.1f;
  full.InternalCostEUR = -3.5e30f;
  full.Country = "FR";
  // Long enough that the length itself takes two bytes: 300 is written as d8 04.
  full.SiteHostname = std::string(300, 'h');
  // The explicit length keeps the zero byte and the z behind it, where a plain literal would end
  // the text early.
  full.SessionID = std::string("\xC3\xA9\x00z", 4);
  Event wide;  // values every type of kWide holds exactly
  wide.DateTime = -2147483648LL;
  // 2^24 for the float field and -2^53 for the double field below lie at the edge beyond which
  // those types begin to skip integers.
  wide.UserID = 16777216;
  wide.RegionGeonameID = -9007199254740992LL;
  wide.BrowserID = INT32_MIN;
  wide.BrowserVersion = -16777215;
  wide.EventType = INT32_MAX;
  // Every float is exact as a double, even this far down, so the cast back has to restore the same
  // value.
  wide.CostEUR = 1e-40f;  // subnormal
  wide.InternalCostEUR = -7;
  wide.VerificationMethod = 5;
  wide.OsID = -1;
  Event whole;
  // The float nearest to -1e18 is a whole number within the int64 range, so it can travel as a
  // long and convert back to the same float.
  whole.CostEUR = -1e18f;
  const struct {
    const char* schema;
    Event event;
  } cases[] = {{kNatural, plain}, {kNatural, full}, {kWide, plain}, {kWide, wide}, {kWholeFloat, whole}};
  for (const auto& c : cases) {
    std::unique_ptr<const Codec> codec = compile(c.schema);
    std::string datum;
    ASSERT_FALSE(codec->Write(c.event, &datum)) << c.event.String();
    Event back;
    // kWide and kWholeFloat have no field for Country, so under them it is the reset at the start
    // of Read that clears this.
    back.Country = "left over";
    Error err = codec->Read(datum, &back);
    ASSERT_FALSE(err) << err.Text() << " in " << SpacedHex(datum);
    EXPECT_EQ(back, c.event) << back.String();
    std::string again;
    ASSERT_FALSE(codec->Write(back, &again));
    EXPECT_EQ(SpacedHex(again), SpacedHex(datum));
  }
}

TEST(Read, RefusesDatumsWriteWouldNotGive) {
  // aa long, a default (-2: "03"), ah string, ad int, an double, ab float.
  // A good datum: 02 | 03 | 04 46 52 | 00 | 00 00 00 00 00 00 e0 3f | 00 00 00 00
  std::unique_ptr<const Codec> codec = compile(R"({"type":"record","name":"D","fields":[
    {"name":"aa","type":"long"},{"name":"zz","type":"long","default":-2},{"name":"ah","type":"string"},
    {"name":"ad","type":"int"},{"name":"an","type":"double"},{"name":"ab","type":"float"}]})");
  // Offsets in the errors tell where a field starts, not where the bytes run out: the datum cut to
  // 17 bytes is blamed on "ab" at byte 14. The rows with the padded varint, the double 0.1 and -0
  // decode without a problem and fail only when compared with the datum written again.
  const struct {
    const char* hex;
    const char* error;  // empty: the datum is good
  } cases[] = {
      {"02 03 04 46 52 00 00 00 00 00 00 00 e0 3f 00 00 00 00", ""},
      {"", R"(field "aa" at byte 0: the datum ends early)"},
      {"02", "the schema's defaults at byte 1: the datum ends early"},
      {"02 03 04 46", R"(field "ah" at byte 2: the datum ends early)"},
      {"02 03 04 46 52 00 00 00 00 00 00 00 e0 3f 00 00 00", R"(field "ab" at byte 14: the datum ends early)"},
      {"02 03 04 46 52 00 00 00 00 00 00 00 e0 3f 00 00 00 00 00", "1 bytes after the datum's last field at byte 18"},
      {"ff ff ff ff ff ff ff ff ff 02", R"(field "aa" at byte 0: malformed variable-length integer)"},
      {"ff ff ff ff ff ff ff ff ff ff 01", R"(field "aa" at byte 0: malformed variable-length integer)"},
      {"82 00 03 04 46 52 00 00 00 00 00 00 00 e0 3f 00 00 00 00",
       R"(field "aa" at byte 0: the value is not in the form this codec writes)"},
      {"02 05 04 46 52 00 00 00 00 00 00 00 e0 3f 00 00 00 00",
       "the schema's defaults at byte 1: the bytes differ from the defaults of the fields the event lacks"},
      {"02 03 01 46 52", R"(field "ah" at byte 2: negative string length)"},
      {"02 03 04 46 52 80 80 80 80 10 00 00 00 00 00 00 e0 3f 00 00 00 00",
       R"(field "ad" at byte 5: value out of the field's range)"},
      {"02 03 04 46 52 00 9a 99 99 99 99 99 b9 3f 00 00 00 00",
       R"(field "an" at byte 6: the value is not in the form this codec writes)"},
      {"02 03 04 46 52 00 00 00 00 00 00 00 f0 7f 00 00 00 00", ""},  // infinity is a float's value
      {"02 03 04 46 52 00 ff ff ff ff ff ff ef 7f 00 00 00 00",
       R"(field "an" at byte 6: value is beyond the range of a 32-bit float)"},
      {"02 03 04 46 52 00 00 00 00 00 00 00 e0 3f 00 00 00 3f",
       R"(field "ab" at byte 14: value is not a whole number within the field's range)"},
      {"02 03 04 46 52 00 00 00 00 00 00 00 e0 3f 00 00 00 80",
       R"(field "ab" at byte 14: the value is not in the form this codec writes)"},  // -0
  };
  for (const auto& c : cases) {
    Event e;
    Error err = codec->Read(bytesOf(c.hex), &e);
    // A good row expects empty text, so one comparison covers both outcomes. The next line checks
    // that the error's truth value agrees with its text.
    EXPECT_EQ(err.Text(), c.error) << c.hex;
    EXPECT_EQ(static_cast<bool>(err), *c.error != '\0') << c.hex;
  }
}

// The first 02 is read as "aa". The next step is kFail, which returns before the second byte is
// looked at, so the message carries no offset.
TEST(Read, SchemaThatCannotHoldEventsReadsNothing) {
  std::unique_ptr<const Codec> codec =
      compile(R"({"type":"record","name":"R","fields":[{"name":"aa","type":"long"},{"name":"zz","type":"long"}]})");
  Event e;
  EXPECT_EQ(codec->Read(bytesOf("02 02"), &e).Text(),
            R"(field "zz": the event has no value for it and the field declares no default)");
}

}  // namespace
}  // namespace kestrel::avro
