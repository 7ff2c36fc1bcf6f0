// FailWriter: the file's name and exact content, appending across batches,
// the folder made only when missing, and failures that are reported, stay
// reported, and can be undone.
#include "internal/failover/failwriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/failover/test_support.h"

namespace kestrel::failover {
namespace {

using testing::CapturedLog;
using testing::ReadFile;
using testing::TempDir;

// The tests open a FailWriter under a fresh temporary root, feed it lines, and compare the bytes
// on disk, the error text and the captured log with what they expect. An Error is true when
// something failed, so EXPECT_FALSE around Write, WriteLong or Flush asserts success. The Fatal
// made here turns a fatal call into a test failure, so a passing test has met none.
Fatal noFatal() {
  return [](const Error& err) { ADD_FAILURE() << "fatal: " << err.Text(); };
}

TEST(FailWriter, LinesOfTwoBatchesLandInOneFileInOrder) {
  TempDir root;
  CapturedLog log;
  const std::string& s = root.Path();
  const std::string want = root / "parsing_error/x-parsing_error.json";
  {
    // Only the last component of the given path goes into the file's name: this path and the plain
    // "x" below both lead to x-parsing_error.json, so the second writer appends to the first one's
    // file.
    auto w = FailWriter::NewFailWriter("/somewhere/else/x", s, log.Logger(), noFatal());
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ((*w)->Path(), want);
    EXPECT_FALSE((*w)->Write("not json", log.Logger()));
    EXPECT_FALSE((*w)->Write("{\"aa\":", log.Logger()));
    EXPECT_FALSE((*w)->Flush(log.Logger()));
  }
  {
    auto w = FailWriter::NewFailWriter("x", s, log.Logger(), noFatal());  // an existing folder is used as is
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_FALSE((*w)->Write(std::string(5000, 'z'), log.Logger()));  // larger than the buffer
    EXPECT_FALSE((*w)->Write("last", log.Logger()));
    EXPECT_FALSE((*w)->Flush(log.Logger()));
  }
  EXPECT_EQ(ReadFile(want), "not json\n{\"aa\":\n" + std::string(5000, 'z') + "\nlast\n");
  // "created" is logged on each opening, even when the file was there already.
  EXPECT_EQ(log.Count("File " + want + " created"), 2);
  EXPECT_EQ(log.Count("Writing not json into file"), 1);
  EXPECT_EQ(log.Count("Flushing failover backup file"), 2);
}

TEST(FailWriter, ALongLineIsCopiedWholeFromTheReader) {
  TempDir root;
  CapturedLog log;
  // 3 * 65536 + 11 = 196619 bytes: Next hands out a head of 65536, and WriteLong has to draw the
  // other 131083 from the reader.
  const std::string line(3 * LineReader::kMaxLine + 11, 'q');
  testing::WriteFile(root / "in", line + "\r\nnext\n");
  const sys::Fd in(::open((root / "in").c_str(), O_RDONLY));
  LineReader reader(in.get());
  std::string head;
  ASSERT_EQ(reader.Next(&head), LineReader::Kind::kLong);
  auto w = FailWriter::NewFailWriter("d", root.Path(), log.Logger(), noFatal());
  ASSERT_TRUE(w);
  EXPECT_FALSE((*w)->WriteLong(head, reader, log.Logger()));
  EXPECT_FALSE((*w)->Flush(log.Logger()));
  EXPECT_EQ(ReadFile(root / "parsing_error/d-parsing_error.json"), line + "\n");
  std::string next;
  EXPECT_EQ(reader.Next(&next), LineReader::Kind::kLine);
  EXPECT_EQ(next, "next");
}

TEST(FailWriter, AFolderThatCannotBeMadeIsNamedInTheError) {
  TempDir dir;
  CapturedLog log;
  // A regular file in the root's place makes mkdir below it fail whatever rights the test runs
  // with.
  testing::WriteFile(dir / "root", "a file, not a directory");
  auto w = FailWriter::NewFailWriter("x", dir / "root", log.Logger(), noFatal());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "could not create " + (dir / "root/parsing_error") + " folder: mkdir " +
                                  (dir / "root/parsing_error") + ": not a directory");
}

TEST(FailWriter, WriteFailuresAreReportedAndStick) {
  TempDir root;
  CapturedLog log;
  testing::fs::create_directories(root / "parsing_error");
  // /dev/full can be opened, but a write to it fails for lack of space, so the error first shows
  // when the buffer is flushed.
  testing::fs::create_symlink("/dev/full", root / "parsing_error/x-parsing_error.json");
  auto w = FailWriter::NewFailWriter("x", root.Path(), log.Logger(), noFatal());
  ASSERT_TRUE(w);
  EXPECT_FALSE((*w)->Write("short", log.Logger()));  // still in the buffer
  const Error flushErr = (*w)->Flush(log.Logger());
  EXPECT_EQ(flushErr.Text(), "write " + (root / "parsing_error/x-parsing_error.json") + ": no space left on device");
  // "later" would fit in the buffer; it is refused because the writer keeps its first error.
  EXPECT_EQ((*w)->Write("later", log.Logger()).Text(), flushErr.Text());
  EXPECT_EQ(log.Count("failed to flush failover backup file"), 1);
  EXPECT_EQ(log.Count("failed to write to failover backup file"), 1);
}

TEST(FailWriter, DiscardDropsEverythingFromWhereAWriterBegan) {
  TempDir root;
  CapturedLog log;
  const std::string& s = root.Path();
  const std::string path = root / "parsing_error/x-parsing_error.json";
  auto lines = [&](const std::vector<std::string>& ls) {
    auto w = FailWriter::NewFailWriter("x", s, log.Logger(), noFatal());
    EXPECT_TRUE(w);
    for (const auto& l : ls) EXPECT_FALSE((*w)->Write(l, log.Logger()));
    EXPECT_FALSE((*w)->Flush(log.Logger()));
    return (*w)->From();
  };
  lines({"kept"});
  // The cut lies right after "kept\n". Behind it are 9001 + 7 bytes of this writer and 6 of the
  // next, and Discard drops them all.
  const FailWriter::Start cut = lines({std::string(9000, 'd'), "second"});  // partly past the buffer
  lines({"third"});
  FailWriter::Discard(cut, log.Logger(), noFatal());
  EXPECT_EQ(ReadFile(path), "kept\n");
}

}  // namespace
}  // namespace kestrel::failover
