// Tests of encoding events: the type-acceptance rules, fields the event
// lacks or the schema lacks, the error texts, and concurrent use.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "internal/avro/converter.h"
#include "internal/avro/test_hex.h"

namespace kestrel::avro {
namespace {

using event::Event;

// Takes the fields as raw JSON joined by commas, so a test can slip in a field with a default,
// which field() cannot express.
std::string record(const std::string& fields) {
  return R"({"type":"record","name":"Event","fields":[)" + fields + "]}";
}

// The type is pasted in as JSON, so a simple type has to bring its own quotes, while unions and
// objects go in as they are.
std::string field(const std::string& name, const std::string& type) {
  return R"({"name":")" + name + R"(","type":)" + type + "}";
}

// Records the failure together with the schema text, then aborts, because there is no converter to
// move out of a failed result.
Converter make(const std::string& schema) {
  Result<Converter> c = Converter::New(schema);
  EXPECT_TRUE(c.ok()) << schema << ": " << c.error().Text();
  if (!c.ok()) std::abort();
  return std::move(*c);
}

// Of the expected bytes, 02 is the zig-zag form of 1 and 04 that of the length 2, followed by F
// and R.
TEST(Encode, WritesTheBareDatum) {
  Converter c = make(record(field("aa", R"("long")") + "," + field("ah", R"("string")")));
  Event e;
  e.DateTime = 1;
  e.Country = "FR";
  Result<std::string> r = c.Encode(e);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, std::string("\x02\x04\x46\x52", 4));
}

// One row of the table below: key and type make a one-field schema, set puts the value under test
// into a default event, and either bytes or cause gives the outcome, never both.
struct AcceptCase {
  std::string key, type;
  // Works on the whole event, so a row can set a member of any type. Rows whose type is refused
  // outright set nothing, as the failure does not depend on the value.
  std::function<void(Event*)> set;
  std::string bytes;       // expected datum, or empty when an error is expected
  std::string cause = {};  // the error's cause, when one is expected
};

TEST(Encode, AcceptsValuesByType) {
  // Several rows pair a limit with the value just past it: 16777216 is exact as a float and
  // 16777217 is not, and 2^53 and 2^53 + 1 do the same for a double. INT64_MIN is a negated power
  // of two and fits a float, while INT64_MAX does not.
  const AcceptCase cases[] = {
      // 64-bit integers.
      {"aa", R"("long")", [](Event* e) { e->DateTime = -1; }, "01"},
      {"aa", R"("int")", [](Event* e) { e->DateTime = 1700000000; }, "80 c4 9f d5 0c"},
      {"aa", R"("int")", [](Event* e) { e->DateTime = 4294967296; }, "",
       R"(field "aa": value 4294967296 does not fit Avro type "int")"},
      {"ab", R"("int")", [](Event* e) { e->UserID = -2147483649LL; }, "",
       R"(field "ab": value -2147483649 does not fit Avro type "int")"},
      {"ag", R"("float")", [](Event* e) { e->RegionGeonameID = 16777216; }, "00 00 80 4b"},
      {"ag", R"("float")", [](Event* e) { e->RegionGeonameID = 16777217; }, "",
       R"(field "ag": value 16777217 is not exactly representable in Avro type "float")"},
      {"ag", R"("float")", [](Event* e) { e->RegionGeonameID = INT64_MAX; }, "",
       R"(field "ag": value 9223372036854775807 is not exactly representable in Avro type "float")"},
      {"ag", R"("float")", [](Event* e) { e->RegionGeonameID = INT64_MIN; }, "00 00 00 df"},
      {"aj", R"("double")", [](Event* e) { e->SiteID = 9007199254740992; }, "00 00 00 00 00 00 40 43"},
      {"aj", R"("double")", [](Event* e) { e->SiteID = 9007199254740993; }, "",
       R"(field "aj": value 9007199254740993 is not exactly representable in Avro type "double")"},
      {"ap", R"("string")", [](Event*) {}, "", R"(field "ap": Avro type "string" does not accept a 64-bit integer)"},
      // 32-bit integers.
      {"ad", R"("int")", [](Event* e) { e->BrowserID = 64; }, "80 01"},
      {"ae", R"("long")", [](Event* e) { e->BrowserVersion = -65; }, "81 01"},
      {"af", R"("float")", [](Event* e) { e->EventType = -3; }, "00 00 40 c0"},
      {"af", R"("float")", [](Event* e) { e->EventType = 16777217; }, "",
       R"(field "af": value 16777217 is not exactly representable in Avro type "float")"},
      {"ak", R"("double")", [](Event* e) { e->OsID = 2147483647; }, "00 00 c0 ff ff ff df 41"},
      {"al", R"("boolean")", [](Event*) {}, "", R"(field "al": Avro type "boolean" does not accept a 32-bit integer)"},
      // 32-bit floats.
      {"an", R"("float")", [](Event* e) { e->CostEUR = 0.1f; }, "cd cc cc 3d"},
      {"an", R"("double")", [](Event* e) { e->CostEUR = 0.1f; }, "00 00 00 a0 99 99 b9 3f"},
      {"an", R"("int")", [](Event* e) { e->CostEUR = -7; }, "0d"},
      {"an", R"("int")", [](Event* e) { e->CostEUR = 1.5f; }, "",
       R"(field "an": value 1.5 is not a whole number within the range of Avro type "int")"},
      {"an", R"("int")", [](Event* e) { e->CostEUR = 2147483648.0f; }, "",
       R"(field "an": value 2147483600 is not a whole number within the range of Avro type "int")"},
      {"aq", R"("long")", [](Event* e) { e->InternalCostEUR = 1e18f; }, "80 80 80 80 80 ac db e0 1b"},
      {"aq", R"("long")", [](Event* e) { e->InternalCostEUR = 1e19f; }, "",
       R"(field "aq": value 10000000000000000000 is not a whole number within the range of Avro type "long")"},
      // Unions and bytes take no bare values; texts go into strings only.
      {"an", R"(["null","float"])", [](Event*) {}, "",
       R"(field "an": Avro type union ["null", "float"] does not accept a 32-bit float)"},
      {"aa", R"(["long","null"])", [](Event*) {}, "",
       R"(field "aa": Avro type union ["long", "null"] does not accept a 64-bit integer)"},
      {"ah", R"("bytes")", [](Event*) {}, "", R"(field "ah": Avro type "bytes" does not accept a string)"},
      {"ah", R"({"type":"enum","name":"C","symbols":["FR"]})", [](Event*) {}, "",
       R"(field "ah": Avro type enum "C" does not accept a string)"},
      {"ao", R"("string")", [](Event* e) { e->SessionID = "\xC3\xA9"; }, "04 c3 a9"},
      {"ao", R"({"type":"string","avro.java.string":"String"})", [](Event* e) { e->SessionID = "x"; }, "02 78"},
      {"aa", R"({"type":"long","logicalType":"timestamp-millis"})", [](Event* e) { e->DateTime = 1; }, "02"},
  };
  for (const AcceptCase& c : cases) {
    Converter conv = make(record(field(c.key, c.type)));
    Event e;
    c.set(&e);
    Result<std::string> r = conv.Encode(e);
    // Empty bytes can mark the error rows because an accepted value writes at least one byte; even
    // an empty text has its length.
    if (c.bytes.empty()) {
      ASSERT_FALSE(r.ok()) << c.key << " " << c.type;
      // Comparing the whole text also checks the event's printed form and the wrapping that Encode
      // puts around the cause.
      EXPECT_EQ(r.error().Text(), "could not encode event " + e.String() + " into Avro: " + c.cause);
    } else {
      ASSERT_TRUE(r.ok()) << c.key << " " << c.type << ": " << r.error().Text();
      EXPECT_EQ(SpacedHex(*r), c.bytes) << c.key << " " << c.type;
    }
  }
}

TEST(Encode, FollowsTheSchemaNotTheEvent) {
  // Keys the schema lacks are left out; fields the event lacks take their
  // defaults, in the schema's order.
  Converter c = make(record(field("ah", R"("string")") + R"(,{"name":"zz","type":"long","default":-2},)" +
                            field("aa", R"("long")") + R"(,{"name":"AA","type":["null","string"],"default":null})"));
  Event e;
  e.DateTime = 2;
  e.Country = "F";
  e.UserID = 99;
  Result<std::string> r = c.Encode(e);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // 02 46 is the text with its length, 03 the default -2, 04 the value 2, and 00 the union's first
  // branch, whose null adds no bytes. The value 99 leaves no trace, and "AA" takes its default
  // because it is not matched with "aa".
  EXPECT_EQ(SpacedHex(*r), "02 46 03 04 00");
}

// The event changes from round to round while the cause stays the same, since the missing default
// was found when the schema was compiled.
TEST(Encode, FieldWithoutValueOrDefaultAlwaysFails) {
  Converter c = make(record(field("aa", R"("long")") + "," + field("zz", R"("long")")));
  for (int i = 0; i < 3; ++i) {
    Event e;
    e.DateTime = i;
    Result<std::string> r = c.Encode(e);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(),
              "could not encode event " + e.String() +
                  R"( into Avro: field "zz": the event has no value for it and the field declares no default)");
  }
}

// The mismatch of "an" is known at compile time, while that of "aa" shows up only with a value
// such as 2^40. The step for "aa" comes first in the plan, so its message wins.
TEST(Encode, FirstFailingFieldInSchemaOrderIsReported) {
  Converter c = make(record(field("aa", R"("int")") + "," + field("an", R"(["null","float"])")));
  Event e;
  e.DateTime = 1LL << 40;
  Result<std::string> r = c.Encode(e);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find(R"(field "aa": value 1099511627776 does not fit)"), std::string::npos);
}

// New succeeds here, because "long" is a valid schema by itself. The refusal comes from the plan's
// single failing step once an event is encoded.
TEST(Encode, SchemaThatIsNotARecordEncodesNothing) {
  Converter c = make(R"("long")");
  Result<std::string> r = c.Encode(Event());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "could not encode event " + Event().String() + R"( into Avro: the schema's type is "long", not a record)");
}

// The namespace belongs to the record's name and plays no part in matching its fields.
TEST(Encode, NamespacedRecordMatchesFieldsByName) {
  Converter c = make(R"({"type":"record","name":"ns.Event","fields":[{"name":"aa","type":"long"}]})");
  Event e;
  e.DateTime = 1;
  Result<std::string> r = c.Encode(e);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(SpacedHex(*r), "02");
}

// Unlike a schema that merely cannot hold events, one that does not parse has to fail in New. The
// message keeps the path to the bad field behind the prefix.
TEST(New, WrapsSchemaErrors) {
  Result<Converter> c = Converter::New(R"({"type":"record","name":"R","fields":[{"name":"aa","type":"lon"}]})");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), R"(could not create Avro codec: record "R", field "aa": unknown type "lon")");
}

// Four threads each encode all 64 events 200 times through one Converter and compare with answers
// made beforehand on a single thread, so state shared between calls would tend to show as a wrong
// datum.
TEST(Encode, SharedAcrossThreads) {
  Converter c =
      make(record(field("aa", R"("long")") + "," + field("ai", R"("string")") + "," + field("an", R"("double")")));
  std::vector<Event> events(64);
  std::vector<std::string> want;
  for (size_t i = 0; i < events.size(); ++i) {
    // The integers and the texts grow with i, the texts from 0 to 63 bytes, so the threads work on
    // datums of many different lengths.
    events[i].DateTime = static_cast<int64_t>(i) * 1000003;
    events[i].SiteHostname = std::string(i, 'h');
    events[i].CostEUR = static_cast<float>(i) / 8;
    want.push_back(*c.Encode(events[i]));
  }
  std::vector<std::thread> threads;
  // One slot for each thread, sized up front, so no two threads write the same counter and no lock
  // is needed.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        for (size_t i = 0; i < events.size(); ++i) {
          Result<std::string> r = c.Encode(events[i]);
          // Counting here leaves the assertion to the main thread. The error is tested first, as a
          // failed result has no datum to compare.
          if (!r.ok() || *r != want[i]) ++mismatches[t];
        }
      }
    });
  }
  // The counters may be read only after every join, which also makes the threads' writes visible
  // here.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kestrel::avro
