// The queue's page files: where an index item lies, and the checks on the
// bytes it locates.
#include "pagequeue/queuepages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pagequeue/checksum.h"
#include "pagequeue/testutil.h"

namespace kestrel::pagequeue {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// 100-byte data pages, 4 index items per index page.
class QueuePagesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(pages_.MakeDirs()); }

  std::string file(const char* sub, int n) const {
    return dir_.Path() + "/q/" + sub + "/page-" + std::to_string(n) + ".dat";
  }

  TempDir dir_;
  QueuePages pages_{dir_.Path() + "/q", 100, 2};
};

TEST_F(QueuePagesTest, IndexItemsLieInTheirPageAtTheirSlot) {
  // These are the first and last slots of page 0, then slot 2 of page 1 and slot 1 of page 3. Each
  // slot's first byte gets a value that names its index.
  for (const int64_t index : {0, 3, 6, 13}) {
    Result<uint8_t*> slot = pages_.IndexSlot(index);
    ASSERT_TRUE(slot) << slot.error().Text();
    (*slot)[0] = static_cast<uint8_t>(0xA0 + index);
  }
  pages_.Close();
  struct Case {
    int page;
    size_t at;
    uint8_t value;
  };
  // Index 6, for example, is expected in page 6 >> 2 = 1 at byte (6 & 3) * 32 = 64, holding 0xA0 +
  // 6.
  for (const Case& c : std::vector<Case>{{0, 0, 0xA0}, {0, 96, 0xA3}, {1, 64, 0xA6}, {3, 32, 0xAD}}) {
    const std::vector<uint8_t> bytes = ReadFile(file("index", c.page));
    // The file has its full size, 4 items of 32 bytes, even though at most two slots were written.
    ASSERT_EQ(bytes.size(), 128u) << "page " << c.page;
    EXPECT_EQ(bytes[c.at], c.value) << "page " << c.page << " byte " << c.at;
  }
}

TEST_F(QueuePagesTest, ItemBytesAreCheckedAgainstTheirIndexItem) {
  // Acquiring the page creates its file, which ItemBytesOnDisk needs to find below.
  Result<PageFile*> data = pages_.Data().AcquirePage(0);
  ASSERT_TRUE(data);
  std::memcpy((*data)->Data() + 10, "hello", 5);
  const uint32_t check = Crc32c("hello", 5);
  struct Case {
    const char* name;
    IndexItem item;
    std::string text;  // empty: "hello"
  };
  // The items start with page, offset, length, check word and whether that word counts. "changed"
  // flips a bit of the word instead of the bytes; the same wrong word passes in the next case,
  // where it does not count.
  const std::vector<Case> cases = {
      {"whole", {0, 10, 5, check, true, 0}, ""},
      {"changed", {0, 10, 5, check ^ 1, true, 0}, "damaged item 4: its 5 bytes in data page 0 do not match"},
      {"without a check word", {0, 10, 5, check ^ 1, false, 0}, ""},
      {"past the page's end",
       {0, 98, 5, check, true, 0},
       "damaged index item 4: bytes 98 to 103 lie beyond the 100 bytes of data page 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Page 0 exists and is also the head's data page, so both calls get past their own first test
    // and must agree on the rest.
    for (const bool onDisk : {false, true}) {
      Result<std::string_view> bytes = onDisk ? pages_.ItemBytesOnDisk(4, c.item) : pages_.ItemBytes(4, c.item, 0);
      if (c.text.empty()) {
        ASSERT_TRUE(bytes) << bytes.error().Text();
        EXPECT_EQ(*bytes, "hello");
      } else {
        ASSERT_FALSE(bytes);
        EXPECT_NE(bytes.error().Text().find(c.text), std::string::npos) << bytes.error().Text();
      }
    }
  }
}

TEST_F(QueuePagesTest, AMissingDataPageIsNotCreatedForADamagedItem) {
  // Page 3 is past the head's page 2, so this is refused before any page is acquired.
  Result<std::string_view> ahead = pages_.ItemBytes(4, {3, 0, 5, 0, false, 0}, 2);
  ASSERT_FALSE(ahead);
  EXPECT_EQ(ahead.error().Text(), "damaged index item 4: data page 3 lies beyond the head's data page 2");
  // No head limits this call; page 1 is refused because its file does not exist.
  Result<std::string_view> missing = pages_.ItemBytesOnDisk(4, {1, 0, 5, 0, false, 0});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("No such file or directory"), std::string::npos) << missing.error().Text();
  // Acquiring either page would have left a file here, even if the call had failed afterwards.
  EXPECT_FALSE(fs::exists(file("data", 3)));
  EXPECT_FALSE(fs::exists(file("data", 1)));
}

TEST_F(QueuePagesTest, PagesOnDiskAreFoundByTheirFileNames) {
  EXPECT_EQ(pages_.IndexPagesOnDisk(), std::vector<int64_t>{});
  EXPECT_EQ(pages_.NextFreshDataPage(), 0);
  // Page 10 is written first, and as text "page-10.dat" also sorts before "page-2.dat", so the
  // expected order shows that the list is sorted by number.
  for (const int n : {10, 2}) testing::WriteFile(file("index", n), {0});
  // A name without a page number must be passed over, not reported as a page.
  testing::WriteFile(dir_.Path() + "/q/index/notes.txt", {0});
  for (const int n : {0, 4}) testing::WriteFile(file("data", n), {0});
  EXPECT_EQ(pages_.IndexPagesOnDisk(), (std::vector<int64_t>{2, 10}));
  // One past page 4; the free numbers 1 to 3 are not handed out.
  EXPECT_EQ(pages_.NextFreshDataPage(), 5);
}

}  // namespace
}  // namespace kestrel::pagequeue
