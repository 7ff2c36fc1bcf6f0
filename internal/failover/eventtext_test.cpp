// The plain value form of an event in the replay's error records.
#include "internal/failover/eventtext.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrel::failover {
namespace {

// Pins the exact text of the error records, since both functions are compared with literal
// strings. The first test gives the integer fields distinct values, so two swapped fields would
// show. The second runs a table of floats through AppendPlainFloat, with a fresh string for each
// because the function appends.
TEST(EventValues, FieldsInDeclarationOrderThenMapWord) {
  event::Event e;
  e.DateTime = 1700000000;
  e.UserID = -7;
  e.RegionGeonameID = 3;
  e.SiteID = 4;
  e.ClientID = 5;
  e.BrowserID = 6;
  e.BrowserVersion = 7;
  e.EventType = 8;
  e.OsID = 9;
  e.DeviceTypeID = 10;
  e.DeviceID = 11;
  e.CostEUR = 0.1f;
  e.InternalCostEUR = 2.5f;
  e.VerificationMethod = 12;
  e.Country = "FR";
  e.SessionID = "s 1";
  EXPECT_EQ(EventValues(e), "{1700000000 -7 3 4 5 6 7 8 9 10 11 0.1 2.5 12 FR  s 1 map[]}");
  // The four blanks are one after the last number and one after each of three empty texts.
  EXPECT_EQ(EventValues(event::Event{}), "{0 0 0 0 0 0 0 0 0 0 0 0 0 0    map[]}");
}

TEST(EventValues, FloatsInTheirShortestForm) {
  struct Case {
    float f;
    const char* want;
  };
  // 999999 and 1e6 sit on either side of the upper switch to exponent form, 0.0001 and 0.00001
  // around the lower one.
  const Case cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1.0f, "1"},
      {-2.5f, "-2.5"},
      {0.1f, "0.1"},
      {123456.0f, "123456"},
      {999999.0f, "999999"},
      {1e6f, "1e+06"},
      {1234567.0f, "1.234567e+06"},
      {16777216.0f, "1.6777216e+07"},
      {0.0001f, "0.0001"},
      {0.00012f, "0.00012"},
      {0.00001f, "1e-05"},
      {1.5e-7f, "1.5e-07"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
      {std::numeric_limits<float>::infinity(), "+Inf"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendPlainFloat(&out, c.f);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

}  // namespace
}  // namespace kestrel::failover
