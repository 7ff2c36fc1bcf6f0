// Tests of the event record: JSON decoding rules, the text form, its round
// trip through the decoder, and the Avro map form.
#include "internal/event/event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "internal/event/test_support.h"

namespace kestrel::event {
namespace {

// Decodes input that must be accepted and returns the record, which the tests then compare with an
// expected Event, its text form or its map form. A refusal is recorded as a test failure with the
// decoder's message, but it does not stop the caller, which carries on with an all-zero Event. The
// message is only streamed when the check fails, so error() is not read on a good result.
Event decodeOK(std::string_view json) {
  Result<Event> r = DecodeEvent(json);
  EXPECT_TRUE(r.ok()) << json << " -> " << r.error().Text();
  return r.ok() ? *r : Event();
}

// The raw bits tell 0 from -0, which operator== on floats treats as equal. Copying with memcpy
// avoids reading a float through a pointer of another type.
uint32_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// An accepted input and the change it must make. Since expect starts from a zero event, each field
// it does not mention is checked to be zero as well.
struct DecodeCase {
  std::string json;
  std::function<void(Event*)> expect;  // applied to a zero event
};

// Each input is decoded twice: into a fresh Event, and into one that already holds a full record.
TEST(DecodeEvent, AcceptsByTheRules) {
  // 9000 nested arrays are far past kShallowDepth (64), so the first parse gives up and the
  // iterative parser starts again from a reset Event. With the root object the depth reaches 9001,
  // still under kMaxDepth (10000).
  const std::string deep = std::string(9000, '[') + std::string(9000, ']');
  const DecodeCase cases[] = {
      {R"({"aa":1700000000})", [](Event* e) { e->DateTime = 1700000000; }},
      {"null", [](Event*) {}},
      {" \t\r\n null \n", [](Event*) {}},
      {"{}", [](Event*) {}},
      {" {\"aa\" : 1 } \n\t", [](Event* e) { e->DateTime = 1; }},
      // Unknown keys are ignored whatever their values.
      {R"({"ac":5,"zz":{"x":[1,"a",{"y":null}],"t":true},"aa":2,"a":1,"aaa":3})", [](Event* e) { e->DateTime = 2; }},
      {R"({"zz":)" + deep + R"(,"ab":3})", [](Event* e) { e->UserID = 3; }},
      // Letter case, the later member, the Kelvin sign folding to "k".
      {R"({"AA":5})", [](Event* e) { e->DateTime = 5; }},
      {R"({"aa":1,"AA":2})", [](Event* e) { e->DateTime = 2; }},
      {R"({"Aa":2,"aa":1})", [](Event* e) { e->DateTime = 1; }},
      {"{\"a\xE2\x84\xAA\":7}", [](Event* e) { e->OsID = 7; }},
      // Null leaves the field as it is.
      {R"({"ah":null,"aa":null,"an":null})", [](Event*) {}},
      {R"({"ab":4,"ab":null})", [](Event* e) { e->UserID = 4; }},
      // Integer widths.
      {R"({"ad":2147483647,"ae":-2147483648,"af":-0})",
       [](Event* e) { e->BrowserID = 2147483647, e->BrowserVersion = -2147483647 - 1; }},
      {R"({"aa":9223372036854775807,"ab":-9223372036854775808})",
       [](Event* e) { e->DateTime = INT64_MAX, e->UserID = INT64_MIN; }},
      // Floats: nearest 32-bit value, straight from the decimal text.
      {R"({"an":0.1,"aq":-2.5e3})", [](Event* e) { e->CostEUR = 0.1f, e->InternalCostEUR = -2500.0f; }},
      {R"({"an":16777217,"aq":1})", [](Event* e) { e->CostEUR = 16777216.0f, e->InternalCostEUR = 1.0f; }},
      // Just above the midpoint between 1 and the next float: a detour
      // through double would round to the midpoint and then down to 1.
      {R"({"an":1.000000059604644775390625000000001})", [](Event* e) { e->CostEUR = 1.00000012f; }},
      {R"({"an":3.4028235e38,"aq":-3.4028235677973366e38})",
       [](Event* e) { e->CostEUR = 3.4028235e38f, e->InternalCostEUR = -3.4028235e38f; }},
      {R"({"an":1e-50,"aq":1e-400})", [](Event*) {}},
      {R"({"an":1.4e-45})", [](Event* e) { e->CostEUR = 1.4e-45f; }},
      // Texts: escapes resolved, invalid UTF-8 replaced.
      {R"({"ah":"FR","ai":"a\"b\\c\/d\n\u00e9\ud83d\ude00","ao":""})",
       [](Event* e) { e->Country = "FR", e->SiteHostname = "a\"b\\c/d\n\xC3\xA9\xF0\x9F\x98\x80"; }},
      {"{\"ah\":\"a\xFF"
       "b\xC3\"}",
       [](Event* e) {
         // The literal is split because "b" is also a hex digit: written in one piece, the \xBD
         // escape would swallow it.
         e->Country =
             "a\xEF\xBF\xBD"
             "b\xEF\xBF\xBD";
       }},
      {R"({"ah":"x\ud83dy","ai":"\ud83d","ao":"\ude00"})",
       [](Event* e) { e->Country = "x\xEF\xBF\xBDy", e->SiteHostname = e->SessionID = "\xEF\xBF\xBD"; }},
      {R"({"ah":"\ud800\ud83d\ude00"})", [](Event* e) { e->Country = "\xEF\xBF\xBD\xF0\x9F\x98\x80"; }},
      {R"({"ah":"\\ud800"})", [](Event* e) { e->Country = "\\ud800"; }},
  };
  // An Event that held a record with every field set, decoded into again and
  // again (as the push handler reuses one): nothing of before shows through.
  Event reused =
      decodeOK(R"({"aa":1,"ab":2,"ac":3,"ad":4,"ae":5,"af":6,"ag":7,"ah":"a country text longer than sixteen",)"
               R"("ai":"a host name longer than sixteen","aj":8,"ak":9,"al":10,"am":11,"an":1.5,)"
               R"("ao":"a session longer than sixteen","ap":12,"aq":2.5,"ar":13})");
  // Keeps the record with all seventeen fields non-zero or non-empty, so that reused can be
  // refilled after each case.
  const Event full = reused;
  for (const DecodeCase& c : cases) {
    Event want;
    c.expect(&want);
    Event got = decodeOK(c.json);
    EXPECT_EQ(got, want) << c.json << "\n got " << got.String() << "\nwant " << want.String();
    EXPECT_EQ(got.String(), want.String()) << c.json;  // also tells 0 from -0
    // An Error tests true when it holds a problem, so false means the decode succeeded.
    ASSERT_FALSE(DecodeEventInto(c.json, &reused)) << c.json;
    EXPECT_EQ(reused, want) << c.json;
    EXPECT_EQ(reused.String(), want.String()) << c.json;
    // Without the refill, later cases would start from the mostly zero result of the case before,
    // and a field the decoder forgot to clear could go unnoticed.
    reused = full;
  }
}

// -1e-50 is much smaller than the smallest 32-bit float (about 1.4e-45), so it rounds to zero but
// must stay negative. The bits are compared because an ordinary comparison would also accept +0.
TEST(DecodeEvent, NegativeUnderflowKeepsItsSign) {
  Event e = decodeOK(R"({"an":-1e-50})");
  EXPECT_EQ(bitsOf(e.CostEUR), bitsOf(-0.0f));
}

// Joins n copies of s; zero or a negative n gives an empty string. It builds the deeply nested
// objects, whose opening unit is several characters long and so cannot come from std::string's
// fill constructor.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A refused input and its message. The text is compared in full, so a change to the wording or to
// an offset shows up here.
struct ErrorCase {
  std::string json;
  std::string message;  // the whole error text
};

TEST(DecodeEvent, RefusesWithReadableMessages) {
  // The depth limit can be traced by hand. The root object is level 1 and {"zz": takes 6
  // characters, so 9999 brackets bring the depth to 10000 and the next one is refused, at offset 6
  // + 9999 = 10005. With the 5-character unit {"a": it is 6 + 9999 * 5 = 50001. Inputs holding a
  // NUL are built with an explicit length, as a plain C string would end there. 1e400 is refused
  // by the JSON reader itself, while 1e39 reaches the field's own range check.
  const ErrorCase cases[] = {
      {R"({"ad":2147483648})",
       R"(field "ad" (BrowserID) takes a 32-bit integer; 2147483648 is out of range (offset 6))"},
      {R"({"aa": 9223372036854775808})",
       R"(field "aa" (DateTime) takes a 64-bit integer; 9223372036854775808 is out of range (offset 7))"},
      {R"({"aa":1.5})",
       R"(field "aa" (DateTime) takes a 64-bit integer, written without fraction or exponent, not 1.5 (offset 6))"},
      {R"({"ar":1.0})",
       R"(field "ar" (VerificationMethod) takes a 32-bit integer, written without fraction or exponent, not 1.0 (offset 6))"},
      {R"({"ab":1e2})",
       R"(field "ab" (UserID) takes a 64-bit integer, written without fraction or exponent, not 1e2 (offset 6))"},
      {R"({"an":1e39})", R"(field "an" (CostEUR) takes a 32-bit float; 1e39 is out of range (offset 6))"},
      {R"({"an":3.4028236e38})",
       R"(field "an" (CostEUR) takes a 32-bit float; 3.4028236e38 is out of range (offset 6))"},
      {R"({"aa":"1"})", R"(field "aa" (DateTime) takes a 64-bit integer, not a JSON string (offset 6))"},
      {R"({"an":"0.1"})", R"(field "an" (CostEUR) takes a 32-bit float, not a JSON string (offset 6))"},
      {R"({"ah":1})", R"(field "ah" (Country) takes a string, not a JSON number (offset 6))"},
      {R"({"ah" :  true})", R"(field "ah" (Country) takes a string, not a JSON boolean (offset 9))"},
      {R"({"AD":{}})", R"(field "ad" (BrowserID) takes a 32-bit integer, not a JSON object (offset 6))"},
      {R"({"ao":["x"]})", R"(field "ao" (SessionID) takes a string, not a JSON array (offset 6))"},
      {"[]", "an event is a JSON object, not a JSON array (offset 0)"},
      {" \"x\"", "an event is a JSON object, not a JSON string (offset 1)"},
      {"1", "an event is a JSON object, not a JSON number (offset 0)"},
      {"false", "an event is a JSON object, not a JSON boolean (offset 0)"},
      {"", "invalid JSON at offset 0: the document is empty"},
      {"  \n", "invalid JSON at offset 3: the document is empty"},
      {R"({"aa":1} x)", "invalid JSON at offset 9: the document root must not be followed by other values"},
      {R"({"aa":1}{})", "invalid JSON at offset 8: the document root must not be followed by other values"},
      {"null null", "invalid JSON at offset 5: the document root must not be followed by other values"},
      {std::string("{\"aa\":1}\0", 9), "invalid JSON at offset 8: unexpected NUL byte"},
      {std::string("{\"ah\":\"a\0\"}", 11), "invalid JSON at offset 8: unexpected NUL byte"},
      {R"({"aa":1,})", "invalid JSON at offset 8: missing a name for object member"},
      {R"({"aa":01})", "invalid JSON at offset 7: missing a comma or '}' after an object member"},
      {R"({"aa":1)", "invalid JSON at offset 7: missing a comma or '}' after an object member"},
      {R"({"ah":"\x"})", "invalid JSON at offset 7: invalid escape character in string"},
      {R"({"an":1e400})", "invalid JSON at offset 6: number too big to be stored in double"},
      {std::string(R"({"zz":)") + std::string(10001, '['),
       "invalid JSON at offset 10005: nesting deeper than 10000 levels"},
      {R"({"zz":)" + repeat(R"({"a":)", 10001), "invalid JSON at offset 50001: nesting deeper than 10000 levels"},
      {R"({"ab":123456789012345678901234567890123456789012345678901234567890})",
       R"(field "ab" (UserID) takes a 64-bit integer; 1234567890123456789012345678901234567890... is out of range (offset 6))"},
  };
  // Inputs are cut to 80 characters in failure output, since the nested ones run to tens of
  // thousands.
  for (const ErrorCase& c : cases) {
    Result<Event> r = DecodeEvent(c.json);
    // Stops the test here, because the next check reads an error that an accepted input would not
    // have.
    ASSERT_FALSE(r.ok()) << c.json.substr(0, 80);
    EXPECT_EQ(r.error().Text(), c.message) << c.json.substr(0, 80);
  }
}

// Members left unset are still written, as 0 or "". The order is that of kFields, not
// alphabetical: "ag" comes before "ad".
TEST(EventString, WritesEveryMemberInDeclarationOrder) {
  Event e;
  e.DateTime = 1700000000;
  e.Country = "FR";
  EXPECT_EQ(e.String(), R"({"aa":1700000000,"ab":0,"ag":0,"aj":0,"ap":0,"ad":0,"ae":0,"af":0,"ak":0,"al":0,"am":0,)"
                        R"("an":0,"aq":0,"ar":0,"ah":"FR","ai":"","ao":""})");
}

// Sets one field at a time to 7 and compares the whole record, so a value that landed in a second
// field, or in the wrong one, would fail.
TEST(EventString, EveryFieldLandsUnderItsOwnKey) {
  for (int i = 0; i < kFieldCount; ++i) {
    const FieldInfo& f = kFields[i];
    // Text fields need the quoted form and numeric fields the bare one, because the decoder
    // refuses a string for a number and the reverse.
    std::string json = "{\"" + std::string(f.key) + "\":" + (f.kind == FieldKind::kText ? "\"7\"" : "7") + "}";
    Event e = decodeOK(json);
    Event want;
    switch (f.kind) {
      case FieldKind::kInt64: want.*f.i64 = 7; break;
      case FieldKind::kInt32: want.*f.i32 = 7; break;
      case FieldKind::kFloat32: want.*f.f32 = 7; break;
      case FieldKind::kText: want.*f.text = "7"; break;
    }
    EXPECT_EQ(e, want) << f.key;
    // Dropping the outer braces turns {"aa":7} into "aa":7, which must appear within the full text
    // form.
    EXPECT_NE(e.String().find(json.substr(1, json.size() - 2)), std::string::npos) << e.String();
  }
}

// The expected text has just enough digits to read back as the same float: the smallest one, given
// here as 1.4e-45, needs only 1e-45. The cases also pin where exponents begin: 1e20 is written out
// but 1e21 is not, and 0.000001 is written out but 9.9e-7 is not.
TEST(EventString, FloatsInTheirShortestForm) {
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {-2.5f, "-2.5"},
      {123456.7f, "123456.7"},
      {16777216.0f, "16777216"},
      {1e20f, "100000000000000000000"},  // shortest digits padded, not 100000002004087734272
      {9.999999e20f, "999999900000000000000"},
      {1e21f, "1e+21"},
      {1.5e21f, "1.5e+21"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-6f, "0.000001"},
      {1.2345e-6f, "0.0000012345"},
      {9.9e-7f, "9.9e-7"},
      {1e-7f, "1e-7"},
      {1.5e-10f, "1.5e-10"},
      {1.4e-45f, "1e-45"},
      {-0.0f, "-0"},
      {0.0f, "0"},
  };
  for (auto [value, text] : cases) {
    Event e;
    e.CostEUR = value;
    std::string s = e.String();
    // The closing comma makes the match cover the whole number; without it, 0.1 would also be
    // found in 0.12. There is one to match because "aq" follows "an" in the text form.
    std::string want = std::string("\"an\":") + text + ",";
    EXPECT_NE(s.find(want), std::string::npos) << text << " in " << s;
    Event back = decodeOK(s);
    // Compares bits so that -0 must come back as -0.
    EXPECT_EQ(bitsOf(back.CostEUR), bitsOf(value)) << text;
  }
}

// Besides what JSON requires, the text form escapes <, >, & and the separators U+2028 and U+2029.
// The slash, the 0x7f byte and other valid non-ASCII characters are written as they are.
TEST(EventString, EscapesTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b\xC3",
       R"("a\ufffdb\ufffd")"},
      {"\xED\xA0\x80x", R"("\ufffdx")"},  // an encoded surrogate is one replacement
  };
  for (const auto& [text, json] : cases) {
    Event e;
    e.SessionID = text;
    std::string s = e.String();
    // "ao" is the last member, so what follows its key is the value and the closing brace. The 5
    // skips the characters of "ao": itself.
    EXPECT_EQ(s.substr(s.rfind("\"ao\":") + 5), json + "}");
  }
}

// Valid UTF-8 of random length mixing ASCII, the characters String escapes,
// and two-, three- and four-byte characters.
std::string randomText(std::mt19937_64& rng) {
  // Each piece is a complete character, so any sequence of them is valid UTF-8. A broken one would
  // be replaced with U+FFFD on writing, and the round trip could not give the same text back.
  static const char* const pieces[] = {"a",
                                       "Z",
                                       "0",
                                       " ",
                                       "<",
                                       ">",
                                       "&",
                                       "\"",
                                       "\\",
                                       "/",
                                       "\n",
                                       "\x01",
                                       "\x7f",
                                       "\xC3\xA9",
                                       "\xE2\x80\xA8",
                                       "\xE2\x80\xA9",
                                       "\xE2\x82\xAC",
                                       "\xEF\xBF\xBD",
                                       "\xF0\x9F\x98\x80",
                                       "\xF4\x8F\xBF\xBF"};
  std::string s;
  // From 0 to 23 pieces, so empty texts occur too.
  size_t n = rng() % 24;
  for (size_t i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
  return s;
}

TEST(EventString, RoundTripsThroughTheDecoder) {
  // The fixed seed gives the same records on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 2000; ++i) {
    Event e;
    for (const FieldInfo& f : kFields) {
      switch (f.kind) {
        // Shifting by a random amount spreads the values over all magnitudes; unshifted, nearly
        // all would have 18 or 19 digits. A shift of 63 leaves only 0 or -1.
        case FieldKind::kInt64: e.*f.i64 = static_cast<int64_t>(rng()) >> (rng() % 64); break;
        case FieldKind::kInt32: e.*f.i32 = static_cast<int32_t>(rng()) >> (rng() % 32); break;
        // The value must not be NaN, which is unequal to itself and would fail the comparison
        // below.
        case FieldKind::kFloat32: e.*f.f32 = event::testing::RandomFloat(rng); break;
        case FieldKind::kText: e.*f.text = randomText(rng); break;
      }
    }
    std::string s = e.String();
    Event back = decodeOK(s);
    ASSERT_EQ(back, e) << s;
    // Writing the decoded record again also catches a lost sign on zero, which the comparison
    // above lets through.
    ASSERT_EQ(back.String(), s);
  }
}

// Seventeen entries, together with each key of kFields being present, leave no room for others.
// Convert uses emplace, which keeps the first of two equal keys, so a repeated key in the table
// would make the map smaller.
TEST(EventConvert, HasExactlyTheSeventeenTaggedValues) {
  Event e = decodeOK(R"({"aa":1,"ad":2,"an":0.5,"ah":"FR","ap":-3})");
  AvroMap m = e.Convert();
  ASSERT_EQ(m.size(), 17u);
  for (const FieldInfo& f : kFields) {
    ASSERT_TRUE(m.count(f.key)) << f.key;
    // The iterator can be followed without a check because the assertion above has already
    // established that the key is there.
    const Value& v = m.find(f.key)->second;
    switch (f.kind) {
      // The held type matters as well as the number: an int32_t field stored as int64_t would have
      // the right value under the wrong tag.
      case FieldKind::kInt64: EXPECT_TRUE(std::holds_alternative<int64_t>(v)) << f.key; break;
      case FieldKind::kInt32: EXPECT_TRUE(std::holds_alternative<int32_t>(v)) << f.key; break;
      case FieldKind::kFloat32: EXPECT_TRUE(std::holds_alternative<float>(v)) << f.key; break;
      case FieldKind::kText: EXPECT_TRUE(std::holds_alternative<std::string>(v)) << f.key; break;
    }
  }
  // std::get throws if the value holds another type. The operator[] used here inserts missing
  // keys, but these were all found in the loop above.
  EXPECT_EQ(std::get<int64_t>(m["aa"]), 1);
  EXPECT_EQ(std::get<int32_t>(m["ad"]), 2);
  EXPECT_EQ(std::get<float>(m["an"]), 0.5f);
  EXPECT_EQ(std::get<std::string>(m["ah"]), "FR");
  EXPECT_EQ(std::get<int64_t>(m["ap"]), -3);
  EXPECT_FALSE(m.count("extra"));
}

// The exact look-up refuses "AA", while the JSON one folds case. The misses leave by different
// routes: "as" has a valid form but no field in the table, "ba" has the wrong first letter, and
// "a" has the wrong length.
TEST(FieldIndex, ExactAndFolded) {
  EXPECT_EQ(FieldIndexByKey("aa"), 0);
  EXPECT_EQ(FieldIndexByKey("AA"), -1);
  EXPECT_EQ(FieldIndexByKey("ac"), -1);
  EXPECT_EQ(FieldIndexByJSONKey("aG"), FieldIndexByKey("ag"));
  // Checks the key against the field's name rather than its position, so reordering kFields does
  // not break it.
  EXPECT_EQ(kFields[FieldIndexByKey("ag")].name, "RegionGeonameID");
  EXPECT_EQ(kFields[FieldIndexByKey("ap")].name, "ClientID");
  EXPECT_EQ(FieldIndexByJSONKey("as"), -1);
  EXPECT_EQ(FieldIndexByJSONKey("ba"), -1);
  EXPECT_EQ(FieldIndexByJSONKey("a"), -1);
}

}  // namespace
}  // namespace kestrel::event
