// Tests of the directory tree, the listing and the rename without
// replacement, on a scratch directory.
#include "kit/sys/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace kestrel::sys {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() {
    std::string pattern = (fs::temp_directory_path() / "kestrel-sys-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~FilesTest() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  void file(const std::string& rel, const std::string& content = "x") const { std::ofstream(at(rel)) << content; }

  std::string root_;
};

TEST_F(FilesTest, MakeDirsMakesWhatIsMissingAndNamesWhatIsInTheWay) {
  ASSERT_FALSE(root_.empty());
  fs::create_directory(at("old"));
  fs::create_directory_symlink(at("old"), at("link"));
  file("file");
  struct Case {
    std::string path;   // below the root; "" for the empty path itself
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"a/b/c", ""},
      {"old", ""},       // exists
      {"link", ""},      // a link to a directory
      {"old/new/", ""},  // a trailing slash
      {"e//f", ""},      // a doubled slash, its parent missing
      {"file", "mkdir " + at("file") + ": not a directory"},
      {"file/x/y", "mkdir " + at("file/x/y") + ": not a directory"},
  };
  for (const Case& c : cases) {
    const Error err = MakeDirs(at(c.path), 0777);
    EXPECT_EQ(err.Text(), c.error) << c.path;
    if (c.error.empty()) {
      EXPECT_TRUE(fs::is_directory(at(c.path))) << c.path;
    }
  }
  EXPECT_EQ(MakeDirs("", 0777).Text(), "mkdir : no such file or directory");
}

TEST_F(FilesTest, MakeDirsGivesEveryNewDirectoryTheMode) {
  ASSERT_FALSE(MakeDirs(at("p/q"), 0700));
  for (const char* dir : {"p", "p/q"}) {
    struct stat st {};
    ASSERT_EQ(::stat(at(dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

// The durable form makes the same tree; a directory that cannot be synced
// is named with the call that failed.
TEST_F(FilesTest, DurableMakeDirsAndSyncDir) {
  ASSERT_FALSE(MakeDirs(at("d/e"), 0777, /*durable=*/true));
  EXPECT_TRUE(fs::is_directory(at("d/e")));
  EXPECT_FALSE(MakeDirs(at("d/e"), 0777, /*durable=*/true));  // exists: nothing to sync
  file("plain");
  EXPECT_FALSE(SyncDir(at("d")));
  EXPECT_EQ(SyncDir(at("missing")).Text(), "open " + at("missing") + ": no such file or directory");
  EXPECT_EQ(SyncDir(at("plain")).Text(), "open " + at("plain") + ": not a directory");
}

TEST_F(FilesTest, ListDirGivesNamesInByteOrder) {
  for (const char* name : {"b", "a", "C", "page-10.dat", "page-9.dat"}) file(name);
  fs::create_directory(at("sub"));
  Result<std::vector<std::string>> names = ListDir(root_);
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"C", "a", "b", "page-10.dat", "page-9.dat", "sub"}));

  Result<std::vector<std::string>> missing = ListDir(at("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + at("missing") + ": no such file or directory");
}

TEST_F(FilesTest, RenameNoReplaceNeverOverwrites) {
  file("a", "a");
  file("b", "b");
  EXPECT_EQ(RenameNoReplace(at("a"), at("b")), EEXIST);
  EXPECT_EQ(RenameNoReplace(at("a"), at("c")), 0);
  Result<std::vector<std::string>> names = ListDir(root_);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "c"}));
  std::string b, c;
  std::ifstream(at("b")) >> b;
  std::ifstream(at("c")) >> c;
  EXPECT_EQ(b + c, "ba");
}

}  // namespace
}  // namespace kestrel::sys
