// Page files, their mappings, and the numbered page families.
#include "pagequeue/pagefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "kit/sys/files.h"
#include "pagequeue/pagefiles.h"
#include "pagequeue/testutil.h"

namespace kestrel::pagequeue {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Runs single page files, then the table of numbered pages, mostly against real files in temporary
// directories, checking both the mappings and what is on disk. The first cases open a file that is
// absent, longer than a page, short but all zero, or short with content. The later ones cover file
// names, sharing of one open page between callers, retry, removal below a bound, and closing. Open
// and Close return an Error that tests true on failure, so ASSERT_FALSE there means success;
// AcquirePage returns a Result that tests true on success.
TEST(PageFileTest, OpenCreatesAZeroFilledFileOfThePageSize) {
  TempDir dir;
  const std::string path = dir.Path() + "/page-0.dat";
  PageFile page(path, 4096);
  ASSERT_FALSE(page.Open(0666));
  EXPECT_EQ(page.MappedSize(), 4096);
  const auto bytes = ReadFile(path);
  EXPECT_EQ(bytes.size(), 4096u);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));

  // Writes through the mapping reach the file.
  page.Data()[10] = 0xAB;
  ASSERT_FALSE(page.Close());
  EXPECT_EQ(ReadFile(path).at(10), 0xAB);
}

TEST(PageFileTest, ALargerFileIsMappedWholeAndLeftUnchanged) {
  TempDir dir;
  const std::string path = dir.Path() + "/page-0.dat";
  std::vector<uint8_t> content(10000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  WriteFile(path, content);

  PageFile page(path, 4096);
  ASSERT_FALSE(page.Open(0666));
  // The file is already longer than the page size, so Open skips the zero fill and maps max(10000,
  // 4096) bytes.
  EXPECT_EQ(page.MappedSize(), 10000);
  EXPECT_TRUE(std::equal(content.begin(), content.end(), page.Data()));
  ASSERT_FALSE(page.Close());
  EXPECT_EQ(ReadFile(path), content);
}

TEST(PageFileTest, CloseTwiceDoesNothingTheSecondTime) {
  TempDir dir;
  PageFile page(dir.Path() + "/page-0.dat", 64);
  ASSERT_FALSE(page.Open(0666));
  EXPECT_FALSE(page.Close());
  EXPECT_EQ(page.Path(), "");
  EXPECT_EQ(page.Data(), nullptr);
  // The first Close cleared `opened_`, so this one returns before it touches the mapping or the
  // descriptor.
  EXPECT_FALSE(page.Close());
}

TEST(PageFileTest, AnUnfinishedZeroFillIsCompleted) {
  TempDir dir;
  const std::string path = dir.Path() + "/page-0.dat";
  WriteFile(path, std::vector<uint8_t>(1000, 0));  // a fill cut short
  PageFile page(path, 4096);
  ASSERT_FALSE(page.Open(0666));
  EXPECT_EQ(page.MappedSize(), 4096);
  EXPECT_EQ(fs::file_size(path), 4096u);
  EXPECT_EQ(page.Data()[4095], 0);
}

TEST(PageFileTest, AShortFileWithContentIsRefused) {
  TempDir dir;
  const std::string path = dir.Path() + "/page-0.dat";
  std::vector<uint8_t> cut(1000, 0);
  // One nonzero byte is enough for Open to return its error before the fill, which is why the
  // length stays at 1000.
  cut[500] = 1;  // items were written, then the file lost its end
  WriteFile(path, cut);
  PageFile page(path, 4096);
  const Error err = page.Open(0666);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("is damaged"), std::string::npos) << err.Text();
  EXPECT_EQ(fs::file_size(path), 1000u);  // left for inspection
}

TEST(PageFileTest, OpenInAMissingDirectoryFails) {
  TempDir dir;
  PageFile page(dir.Path() + "/missing/page-0.dat", 64);
  const Error err = page.Open(0666);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("No such file or directory"), std::string::npos) << err.Text();
  // The failed Open has already closed the page, so this Close finds nothing to do and reports no
  // error.
  EXPECT_FALSE(page.Close());
}

TEST(PageFilesTest, PathsAndPageNumbersOfFileNames) {
  PageFiles factory("/q/data", 64);
  EXPECT_EQ(factory.GetFilePath(3), "/q/data/page-3.dat");
  EXPECT_EQ(factory.GetFilePath(12), "/q/data/page-12.dat");
  struct Case {
    const char* name;
    int64_t index;
  };
  // The number runs from after the last dash, or from the start without one, to the suffix. Hence
  // "page--2.dat" gives 2, not -2, and a leading plus is skipped because std::from_chars does not
  // accept it.
  const Case cases[] = {
      {"page-12.dat", 12}, {"page-x.dat", -1}, {"7.dat", 7},       {"old-3.dat", 3},
      {"page-.dat", -1},   {"page-5.txt", -1}, {"page-+4.dat", 4}, {"page--2.dat", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(factory.GetFileIndex(c.name), c.index) << c.name;
}

TEST(PageFilesTest, AcquireOpensOnceAndKeepsThePageOpen) {
  TempDir dir;
  PageFiles factory(dir.Path(), 4096);
  Result<PageFile*> first = factory.AcquirePage(2);
  ASSERT_TRUE(first);
  (*first)->Data()[0] = 42;
  Result<PageFile*> again = factory.AcquirePage(2);
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  EXPECT_TRUE(fs::exists(dir.Path() + "/page-2.dat"));
}

TEST(PageFilesTest, ConcurrentFirstAcquisitionsShareOnePage) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    PageFiles factory(dir.Path(), 1 << 20);
    PageFile* seen[4] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        Result<PageFile*> page = factory.AcquirePage(7);
        if (page) seen[t] = *page;
      });
    }
    // Each thread writes only its own element of `seen`, and the joins make those writes visible
    // to the checks below.
    for (auto& th : threads) th.join();
    for (PageFile* page : seen) EXPECT_EQ(page, seen[0]);
    // Four failed acquisitions would leave four equal null pointers and pass the comparison above.
    ASSERT_NE(seen[0], nullptr);
  }
}

TEST(PageFilesTest, AFailedAcquisitionIsRetriedNextTime) {
  TempDir dir;
  const std::string pages = dir.Path() + "/later";
  PageFiles factory(pages, 64);
  // A failed Open enters nothing in the page table and drops its opening lock, so the next call
  // starts afresh.
  EXPECT_FALSE(factory.AcquirePage(0));
  fs::create_directory(pages);
  EXPECT_TRUE(factory.AcquirePage(0));
}

TEST(PageFilesTest, RemoveBeforeIndexDeletesOpenAndLeftOverPages) {
  TempDir dir;
  PageFiles factory(dir.Path(), 64);
  ASSERT_TRUE(factory.AcquirePage(0));
  ASSERT_TRUE(factory.AcquirePage(1));
  ASSERT_TRUE(factory.AcquirePage(5));
  for (const char* name : {"page-2.dat", "page-4.dat", "page-6.dat", "old-3.dat", "page-3.txt"}) {
    WriteFile(dir.Path() + "/" + name, std::vector<uint8_t>(64, 0));
  }
  WriteFile(dir.Path() + "/page-3.dat", std::vector<uint8_t>(64, 0));
  // The name contains the suffix but does not end in it, so the directory is not taken for page 1.
  fs::create_directory(dir.Path() + "/page-1.dat.d");

  // The bound is exclusive: no page number is below 0, so nothing goes.
  ASSERT_FALSE(factory.RemoveBeforeIndex(0));
  EXPECT_TRUE(fs::exists(dir.Path() + "/page-0.dat"));

  ASSERT_FALSE(factory.RemoveBeforeIndex(5));
  Result<std::vector<std::string>> left = sys::ListDir(dir.Path());
  ASSERT_TRUE(left);
  // old-3.dat names page 3, whose file goes; old-3.dat itself stays.
  EXPECT_EQ(*left, (std::vector<std::string>{"old-3.dat", "page-1.dat.d", "page-3.txt", "page-5.dat", "page-6.dat"}));
  EXPECT_TRUE(fs::is_directory(dir.Path() + "/page-1.dat.d"));

  // A removed page is opened anew (and zero-filled) on its next acquisition.
  Result<PageFile*> again = factory.AcquirePage(1);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Data()[0], 0);
}

TEST(PageFilesTest, CloseEmptiesTheFactory) {
  TempDir dir;
  PageFiles factory(dir.Path(), 64);
  ASSERT_TRUE(factory.AcquirePage(0));
  // Close empties the table but deletes no files. The destructor calls it again, on a table that
  // is then empty.
  factory.Close();
  EXPECT_EQ(factory.initialMmapSize, 0);
  EXPECT_TRUE(fs::exists(dir.Path() + "/page-0.dat"));
}

}  // namespace
}  // namespace kestrel::pagequeue
