// The buffer's identity: made for a buffer that has none, kept across
// reopens, replaced when its file holds none or the queue starts anew.
#include "internal/buffer/pagebuffer/identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "internal/buffer/pagebuffer/pagebuffer.h"
#include "internal/buffer/pagebuffer/test_metrics.h"
#include "kit/sys/fd.h"

namespace kestrel::pagebuffer {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/identity_test_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    path_ = root_ + "/queue";
    logPath_ = root_ + "/log";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Opens the buffer at `path` (its records in logPath_) and returns its
  // identity, after checking the file holds it; with `append`, the buffer
  // gets an item.
  std::string openAt(const std::string& path, bool append = true) {
    sys::Fd log(::open(logPath_.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644));
    auto opened = PageBuffer::New(path, metrics_.mx, logger::Logger::ToFd(log.get(), logger::Level::kInfo));
    EXPECT_TRUE(opened.ok()) << opened.error().Text();
    if (!opened.ok()) return "";
    std::string identity = (*opened)->Identity();
    if (append) {
      EXPECT_FALSE((*opened)->Enqueue("item"));
    }
    EXPECT_TRUE(IsIdentity(identity)) << identity;
    EXPECT_EQ(readAll(idFile(path)), identity + "\n");
    EXPECT_FALSE(fs::exists(idFile(path) + ".tmp"));
    return identity;
  }
  std::string open() { return openAt(path_); }
  static std::string idFile(const std::string& path) { return path + "/buffer-id"; }
  std::string log() const { return readAll(logPath_); }

  std::string root_, path_, logPath_;
  TestMetrics metrics_;
};

TEST_F(IdentityTest, ANewBufferGetsOneKeptAcrossReopensAndUnlikeAnothers) {
  const std::string first = open();
  EXPECT_EQ(open(), first);
  EXPECT_EQ(open(), first);
  EXPECT_NE(openAt(root_ + "/other"), first);
  EXPECT_EQ(log(), "") << "nothing to warn of";
}

TEST_F(IdentityTest, AFileWithoutAnIdentityIsReplacedWithAWarning) {
  const std::string valid = "0123456789abcdef0123456789abcdef";
  const struct {
    const char* name;
    std::string held;
  } cases[] = {
      {"empty", ""},
      {"too short", "0123456789abcdef\n"},
      {"no newline", valid},
      {"two newlines", valid + "\n\n"},
      {"upper case", "0123456789ABCDEF0123456789ABCDEF\n"},
      {"not hex", "0123456789abcdeg0123456789abcdef\n"},
  };
  (void)open();  // the queue holds an item from here on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(idFile(path_), std::ios::binary | std::ios::trunc) << c.held;
    fs::remove(logPath_);
    const std::string made = open();
    EXPECT_NE(made + "\n", c.held);
    EXPECT_NE(log().find("level=warn msg=\"made a new identity for the local queue: " + idFile(path_) +
                         " does not hold an identity"),
              std::string::npos)
        << log();
  }
  // A valid one, written by another hand, is kept.
  std::ofstream(idFile(path_), std::ios::trunc) << valid << "\n";
  EXPECT_EQ(open(), valid);
}

// Its page files made anew, the queue counts its indexes from 0 again: an
// identity kept from before would settle those new items unsent.
TEST_F(IdentityTest, AQueueThatNeverHeldAnItemGetsANewOne) {
  const std::string emptyOnce = openAt(path_, false);
  const std::string emptyTwice = openAt(path_, true);
  EXPECT_NE(emptyTwice, emptyOnce);
  for (const char* sub : {"index", "data", "meta_data", "front_index"}) fs::remove_all(path_ + "/" + sub);
  EXPECT_NE(open(), emptyTwice);
  EXPECT_EQ(log(), "");
}

TEST_F(IdentityTest, AnUnreadableFileFailsTheOpen) {
  fs::create_directories(idFile(path_));
  auto opened = PageBuffer::New(path_, metrics_.mx);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().Text().find("read " + idFile(path_) + ": is a directory"), std::string::npos)
      << opened.error().Text();
}

}  // namespace
}  // namespace kestrel::pagebuffer
