// The progress record: names the monitor's rules leave alone, and a record
// that survives its rewrite.
#include "internal/failover/progress.h"

#include <gtest/gtest.h>

#include "internal/failover/test_support.h"

namespace kestrel::failover {
namespace {

using namespace testing;

// Checks the name rules on a table of near misses, then takes one record through its life in a
// temporary directory: absent, created, refused a second creation, replaced, read back and finally
// malformed. The steps of the second test share one path, so each builds on the one before.
TEST(Progress, NamesTellClaimedFilesAndRecordsApart) {
  struct Case {
    const char* name;
    bool claimed, record;
  };
  // The rejected names lack the digits, mix in a letter, carry extra text around the pattern or
  // have another prefix.
  const Case cases[] = {
      {"processing-1797334251662657417.json", true, false},
      {"processing-1.progress.json", false, true},
      {"processing-.json", false, false},
      {"processing-12a.json", false, false},
      {"processing-12.json.tmp", false, false},
      {".processing-12.progress.json.tmp", false, false},
      {"fail.json", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsClaimedName(c.name), c.claimed) << c.name;
    EXPECT_EQ(IsProgressName(c.name), c.record) << c.name;
  }
  EXPECT_EQ(ProgressPathFor("/f/processing-7.json"), "/f/processing-7.progress.json");
  EXPECT_EQ(ClaimedPathFor("/f/processing-7.progress.json"), "/f/processing-7.json");
  // A walk meets the claimed file before its record.
  EXPECT_LT(std::string("processing-7.json"), std::string("processing-7.progress.json"));
}

TEST(Progress, RecordsAreCreatedOnceAndReplacedWhole) {
  TempDir dir;
  const std::string path = dir / "processing-7.progress.json";
  auto none = ReadProgress(path);
  // The read itself must succeed; the optional inside it is what is empty.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Quotes and a newline need escaping in JSON, so an equal name after reading proves the round
  // trip.
  const std::string name = "dir \"7\" <&>\n";
  auto created = CreateProgress(path, Progress{0, name});
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  auto again = CreateProgress(path, Progress{99, "other"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);  // not overwritten

  // An Error is true when it holds a failure, so false means written.
  ASSERT_FALSE(WriteProgress(path, Progress{25, name}));
  auto read = ReadProgress(path);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->lines, 25);
  EXPECT_EQ((*read)->directory, name);
  EXPECT_EQ(Tree(dir.Path()), std::vector<std::string>{"processing-7.progress.json"});  // no temporary left

  WriteFile(path, "{\"lines\":-1}");
  EXPECT_FALSE(ReadProgress(path));
}

}  // namespace
}  // namespace kestrel::failover
