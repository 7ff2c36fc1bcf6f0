// The failover monitor's passes on real trees: the walk's order and rules,
// the claim into the parent, the tidy-up, the root's special cases, and the
// resume of files that a stop, a failure or a crash left claimed.
#include "internal/failover/monitor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/failover/test_support.h"
#include "kit/metrics/series.h"
#include "kit/sys/path.h"

namespace kestrel::failover {
namespace {

using namespace testing;

// Runs whole monitor passes over a real temporary tree, with a fake producer and buffer, and then
// checks what is left on disk, which event ids were sent, the log and the counters. Each pass
// builds a new Monitor, so whatever a second pass resumes it has learned from the claimed files
// and their records, as after a restart. The fakes, the log and the counters live in the fixture
// and add up over the passes of one test, which is how a line sent twice or lost becomes visible.
std::string eventLines(int64_t first, int64_t count) {
  std::string out;
  for (int64_t i = first; i < first + count; ++i) out += EventLine(i) + "\n";
  return out;
}

std::vector<int64_t> range(int64_t first, int64_t count) {
  std::vector<int64_t> out;
  for (int64_t i = first; i < first + count; ++i) out.push_back(i);
  return out;
}

class Passes : public ::testing::Test {
 protected:
  void SetUp() override { configure(10, 2); }

  // Takes effect at the next pass. An empty `dir` selects the test's own root, and the options are
  // replaced as a whole, so a field set directly before, such as throughBuffer, falls back to its
  // default.
  void configure(int batchSize, int concurrency, const std::string& dir = "") {
    directory_ = dir.empty() ? root_.Path() : dir;
    replay_ = ReplayOptions{
        .batchSize = batchSize, .concurrency = concurrency, .permitErrors = false, .errorThreshold = 0, .debug = false};
  }

  // The signal is a parameter because stop_ stays raised once a test has raised it; a later pass
  // that should do work needs another one.
  void pass(const coord::OneShot& stopSignal) {
    Monitor m(Env{directory_, replay_, producer_, buffer_, EventConverter(), log_.Logger(), stopSignal,
                  [](const Error& e) { ADD_FAILURE() << "fatal: " << e.Text(); }},
              metrics::FailoverMetrics{checks_, checkErrors_});
    m.ProcessFailoverFiles();
  }
  void pass() { pass(stop_); }

  // Sorted, because concurrent sending fixes no order of arrival. Duplicates are kept, so an id
  // sent twice fails the comparison.
  std::vector<int64_t> sentIds() {
    std::vector<int64_t> out;
    for (const auto& d : producer_.Taken()) out.push_back(IdOf(d));
    std::sort(out.begin(), out.end());
    return out;
  }

  // The claimed files ("processing-<n>.json") directly in `dir`.
  std::vector<std::string> claimedIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (IsClaimedName(name)) out.push_back(e.path().string());
    }
    return out;
  }

  std::vector<std::string> candidatesChecked() {
    std::vector<std::string> out;
    for (const auto& m : log_.Messages()) {
      // 29 is the length of the prefix; what remains is the directory's bare name, in the order
      // the walk met it.
      if (m.rfind("checking failed files inside ", 0) == 0) out.push_back(m.substr(29));
    }
    return out;
  }

  TempDir root_;
  std::string directory_;
  ReplayOptions replay_;
  CapturedLog log_;
  FakeProducer producer_;
  FakeBuffer buffer_;
  coord::OneShot stop_;
  metrics::Counter checks_;
  metrics::Counter checkErrors_;
};

TEST_F(Passes, ReplayAndTidyUpOfATree) {
  WriteFile(root_ / "a/fail.json", eventLines(0, 3));
  WriteFile(root_ / "b/fail.json", eventLines(10, 2));
  WriteFile(root_ / "b/extra.txt", "stray");
  WriteFile(root_ / "b/keep.json", "kept");
  fs::create_directories(root_ / "c");
  // tidy returns early for a path ending in ".json", before it removes the claimed file, so this
  // file and its record outlive the first pass although its line was sent.
  WriteFile(root_ / "d.json/fail.json", eventLines(20, 1));
  WriteFile(root_ / "e/fail.json", "");
  // outer is visited before inner and cannot be removed while inner is in it. inner's file is then
  // claimed into outer, replayed and removed, which leaves outer empty for the second pass to
  // remove.
  WriteFile(root_ / "outer/inner/fail.json", eventLines(30, 1));
  WriteFile(root_ / "parsing_error/old.txt", "left alone");
  // Id 40 must not be sent: visit skips the whole folder, even a fail.json inside it.
  WriteFile(root_ / "parsing_error/sub/fail.json", eventLines(40, 1));
  WriteFile(root_ / "notes.txt", "stray");
  WriteFile(root_ / "z.json", "kept");

  pass();
  EXPECT_EQ(candidatesChecked(), (std::vector<std::string>{"a", "b", "c", "d.json", "e", "outer", "inner"}));
  EXPECT_EQ(sentIds(), (std::vector<int64_t>{0, 1, 2, 10, 11, 20, 30}));
  // d.json's file was replayed; as its name ends in ".json", it stays for now.
  const auto claimed = claimedIn(root_.Path());
  ASSERT_EQ(claimed.size(), 1u);
  const std::string name(sys::BaseName(claimed[0]));
  const std::string stem = name.substr(0, name.size() - 5);
  EXPECT_EQ(Tree(root_.Path()),
            (std::vector<std::string>{"b/", "b/keep.json", "d.json/", "outer/", "parsing_error/",
                                      "parsing_error/old.txt", "parsing_error/sub/", "parsing_error/sub/fail.json",
                                      stem + ".json", stem + ".progress.json", "z.json"}));
  // rmdir is tried before the walk goes into b, so extra.txt and keep.json are both still there.
  // extra.txt is removed right after, keep.json stays and so does b.
  EXPECT_EQ(
      log_.Count("could not remove " + (root_ / "b") + " path: remove " + (root_ / "b") + ": directory not empty"), 1);
  EXPECT_EQ(log_.Count("fail.json not found in dir " + (root_ / "outer")), 1);
  EXPECT_EQ(log_.Count("Removed path " + (root_ / "notes.txt")), 1);
  EXPECT_EQ(log_.Count("found file or directory " + (root_ / "z.json") + ", skipping..."), 1);
  EXPECT_EQ(log_.CountPrefix("renamed " + (root_ / "outer/inner/fail.json") + " to " + (root_ / "outer/processing-")),
            1);

  pass();
  EXPECT_EQ(Tree(root_.Path()),
            (std::vector<std::string>{"b/", "b/keep.json", "d.json/", "parsing_error/", "parsing_error/old.txt",
                                      "parsing_error/sub/", "parsing_error/sub/fail.json", "z.json"}));
  // The record already counts the file's single line, so the resume skips it, sends nothing and
  // only removes the file and its record.
  EXPECT_EQ(log_.Count("resuming " + claimed[0] + " from line 1"), 1);
  EXPECT_EQ(sentIds(), (std::vector<int64_t>{0, 1, 2, 10, 11, 20, 30}));  // nothing twice
  EXPECT_EQ(checks_.Value(), 2);
  EXPECT_EQ(checkErrors_.Value(), 0);
}

TEST_F(Passes, TheRootIsNeverTouched) {
  pass();  // empty
  EXPECT_TRUE(log_.Messages().empty());

  // A missing root counts as a check but not as an error, and nothing is logged.
  configure(10, 2, root_ / "missing");
  pass();
  EXPECT_TRUE(log_.Messages().empty());

  WriteFile(root_ / "target/x/fail.json", eventLines(0, 1));
  // A root that is itself a symbolic link is not followed, so the file behind it stays unclaimed.
  fs::create_directory_symlink(root_ / "target", root_ / "link");
  configure(10, 2, root_ / "link");
  pass();
  EXPECT_TRUE(log_.Messages().empty());
  EXPECT_TRUE(fs::exists(root_ / "target/x/fail.json"));
  EXPECT_EQ(checks_.Value(), 3);
  EXPECT_EQ(checkErrors_.Value(), 0);
}

TEST_F(Passes, AStopInTheMiddleOfAFileIsResumedFromItsRecord) {
  configure(10, 1);
  WriteFile(root_ / "a/fail.json", eventLines(0, 50));
  // The stop comes while the file is being replayed. How many lines still go out after it is left
  // open; the test asks only that the record equals the number sent and is below 50.
  producer_.onProduce = [this](int n) {
    if (n == 15) stop_.Raise();
  };
  pass();
  EXPECT_EQ(checkErrors_.Value(), 0);
  const auto claimed = claimedIn(root_.Path());
  ASSERT_EQ(claimed.size(), 1u);
  auto record = ReadProgress(ProgressPathFor(claimed[0]));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->directory, "a");
  EXPECT_EQ((*record)->lines, static_cast<int64_t>(producer_.Taken().size()));
  EXPECT_LT((*record)->lines, 50);

  producer_.onProduce = nullptr;
  // With stop_ still raised, visit would end the walk at its first entry.
  coord::OneShot fresh;  // the next start
  pass(fresh);
  EXPECT_EQ(sentIds(), range(0, 50));  // each exactly once
  // Directory a is gone too: the claim emptied it, and this pass found no fail.json in it and
  // removed it.
  EXPECT_EQ(Tree(root_.Path()), std::vector<std::string>{});
}

TEST_F(Passes, AFileNothingCouldTakeStaysClaimedAndCountsAnError) {
  WriteFile(root_ / "a/fail.json", eventLines(0, 25));
  // A line the producer refuses goes to the buffer, so both must refuse before the replay fails.
  producer_.Refuse(Error("broker down"));
  buffer_.Refuse(true);
  pass();
  EXPECT_EQ(checkErrors_.Value(), 1);
  const auto claimed = claimedIn(root_.Path());
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(log_.Count("found error"), 1);
  EXPECT_NE(log_.Text().find("error=\"can not replay " + claimed[0] + ": can't push data to queue: disk full\""),
            std::string::npos);
  auto record = ReadProgress(ProgressPathFor(claimed[0]));
  ASSERT_TRUE(record && *record);
  // The claim wrote the record with 0 lines and no batch moved it on, so the next pass sends all
  // 25.
  EXPECT_EQ((*record)->lines, 0);

  producer_.Refuse(Error());
  buffer_.Refuse(false);
  pass();
  EXPECT_EQ(sentIds(), range(0, 25));
  EXPECT_EQ(checkErrors_.Value(), 1);
  EXPECT_TRUE(claimedIn(root_.Path()).empty());
}

// Lines that Kafka refused went to the buffer, or every line did (through
// the buffer); a buffer that cannot sync them leaves the record where it
// was, so the next pass replays them (duplicates in the buffer, never a line
// recorded as done and lost).
TEST_F(Passes, ABufferThatCannotSyncKeepsTheRecordWhereItWas) {
  for (const bool throughBuffer : {false, true}) {
    SCOPED_TRACE(throughBuffer ? "through the buffer" : "Kafka refuses");
    // Both rounds share the counters and the buffer, so each compares against the values it
    // started with.
    const double errorsBefore = checkErrors_.Value();
    const size_t before = buffer_.Appended().size();
    log_.Clear();
    replay_.throughBuffer = throughBuffer;
    WriteFile(root_ / "a/fail.json", eventLines(0, 5));
    // In the round through the buffer the producer is willing, so its staying empty shows that it
    // was not asked.
    producer_.Refuse(throughBuffer ? Error() : Error("broker down"));
    buffer_.FailSync(Error("msync: Input/output error"));
    pass();
    EXPECT_EQ(checkErrors_.Value(), errorsBefore + 1);
    const auto claimed = claimedIn(root_.Path());
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_NE(log_.Text().find("can not sync the buffer for " + claimed[0] + ": msync: Input/output error"),
              std::string::npos)
        << log_.Text();
    auto record = ReadProgress(ProgressPathFor(claimed[0]));
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->lines, 0);
    // The five lines were appended before the sync failed; the next pass appends them again, hence
    // + 10 below.
    EXPECT_EQ(buffer_.Appended().size(), before + 5);

    buffer_.FailSync(Error());
    pass();
    EXPECT_TRUE(claimedIn(root_.Path()).empty());
    EXPECT_EQ(buffer_.Appended().size(), before + 10);
    EXPECT_TRUE(producer_.Taken().empty());
  }
}

TEST_F(Passes, LeftoversOfACrashAreResumedOrTidied) {
  WriteFile(root_ / "processing-100.json", eventLines(0, 2) + "bad\n" + eventLines(3, 2));
  ASSERT_FALSE(WriteProgress(root_ / "processing-100.progress.json", Progress{2, "x"}));
  WriteFile(root_ / "processing-200.json", "worse\n" + eventLines(10, 1));                   // no record
  ASSERT_FALSE(WriteProgress(root_ / "processing-300.progress.json", Progress{5, "gone"}));  // no file
  // Ends in ".tmp", so the pass removes it like any other stray file.
  WriteFile(root_ / ".processing-400.progress.json.tmp", "half");

  pass();
  EXPECT_EQ(sentIds(), (std::vector<int64_t>{3, 4, 10}));
  EXPECT_EQ(log_.Count("resuming " + (root_ / "processing-100.json") + " from line 2"), 1);
  EXPECT_EQ(log_.Count("resuming " + (root_ / "processing-200.json") + " from line 0"), 1);
  EXPECT_EQ(log_.Count("Processed " + (root_ / "processing-100.json") + " up to line 5"), 1);
  EXPECT_EQ(Tree(root_.Path()),
            (std::vector<std::string>{"parsing_error/", "parsing_error/processing-200-parsing_error.json",
                                      "parsing_error/x-parsing_error.json"}));
  EXPECT_EQ(ReadFile(root_ / "parsing_error/x-parsing_error.json"), "bad\n");
  EXPECT_EQ(ReadFile(root_ / "parsing_error/processing-200-parsing_error.json"), "worse\n");
}

}  // namespace
}  // namespace kestrel::failover
