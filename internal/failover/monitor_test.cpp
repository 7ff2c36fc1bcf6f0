// The failover monitor's passes on real trees: the walk's order and rules,
// the claim into the parent, the tidy-up, the root's special cases, and the
// resume of files that a stop, a failure or a crash left claimed.
#include "internal/failover/monitor.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <algorithm>

#include "internal/failover/test_support.h"
#include "kit/sys/path.h"

namespace kestrel::failover {
namespace {

using namespace testing;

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

  void configure(int batchSize, int concurrency, const std::string& dir = "") {
    settings = SettingsFromYaml("failover:\n  directory: " + (dir.empty() ? root.path() : dir) +
                                "\n  batch_size: " + std::to_string(batchSize) +
                                "\n  concurrency: " + std::to_string(concurrency) + "\n");
  }

  void pass(const coord::OneShot& stopSignal) {
    Monitor m(Env{settings, producer, queue, EventConverter(), log.Logger(), stopSignal,
                  [](const Error& e) { ADD_FAILURE() << "fatal: " << e.Text(); }},
              &checks, &checkErrors);
    m.ProcessFailoverFiles();
  }
  void pass() { pass(stop); }

  std::vector<int64_t> sentIds() {
    std::vector<int64_t> out;
    for (const auto& d : producer.Taken()) out.push_back(IdOf(d));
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
    for (const auto& m : log.Messages()) {
      if (m.rfind("checking failed files inside ", 0) == 0) out.push_back(m.substr(29));
    }
    return out;
  }

  TempDir root;
  config::Settings settings;
  CapturedLog log;
  FakeProducer producer;
  FakeQueue queue;
  coord::OneShot stop;
  prometheus::Registry registry;
  prometheus::Family<prometheus::Counter>& family =
      prometheus::BuildCounter().Name("failover").Register(registry);
  prometheus::Counter& checks = family.Add({{"counter", "checks"}});
  prometheus::Counter& checkErrors = family.Add({{"counter", "errors"}});
};

TEST_F(Passes, ReplayAndTidyUpOfATree) {
  WriteFile(root / "a/fail.json", eventLines(0, 3));
  WriteFile(root / "b/fail.json", eventLines(10, 2));
  WriteFile(root / "b/extra.txt", "stray");
  WriteFile(root / "b/keep.json", "kept");
  fs::create_directories(root / "c");
  WriteFile(root / "d.json/fail.json", eventLines(20, 1));
  WriteFile(root / "e/fail.json", "");
  WriteFile(root / "outer/inner/fail.json", eventLines(30, 1));
  WriteFile(root / "parsing_error/old.txt", "left alone");
  WriteFile(root / "parsing_error/sub/fail.json", eventLines(40, 1));
  WriteFile(root / "notes.txt", "stray");
  WriteFile(root / "z.json", "kept");

  pass();
  EXPECT_EQ(candidatesChecked(), (std::vector<std::string>{"a", "b", "c", "d.json", "e", "outer", "inner"}));
  EXPECT_EQ(sentIds(), (std::vector<int64_t>{0, 1, 2, 10, 11, 20, 30}));
  // d.json's file was replayed; as its name ends in ".json", it stays for now.
  const auto claimed = claimedIn(root.path());
  ASSERT_EQ(claimed.size(), 1u);
  const std::string name(sys::BaseName(claimed[0]));
  const std::string stem = name.substr(0, name.size() - 5);
  EXPECT_EQ(Tree(root.path()),
            (std::vector<std::string>{"b/", "b/keep.json", "d.json/", "outer/", "parsing_error/",
                                      "parsing_error/old.txt", "parsing_error/sub/", "parsing_error/sub/fail.json",
                                      stem + ".json", stem + ".progress.json", "z.json"}));
  EXPECT_EQ(log.Count("could not remove " + (root / "b") + " path: remove " + (root / "b") +
                      ": directory not empty"),
            1);
  EXPECT_EQ(log.Count("fail.json not found in dir " + (root / "outer")), 1);
  EXPECT_EQ(log.Count("Removed path " + (root / "notes.txt")), 1);
  EXPECT_EQ(log.Count("found file or directory " + (root / "z.json") + ", skipping..."), 1);
  EXPECT_EQ(log.CountPrefix("renamed " + (root / "outer/inner/fail.json") + " to " + (root / "outer/processing-")),
            1);

  pass();
  EXPECT_EQ(Tree(root.path()),
            (std::vector<std::string>{"b/", "b/keep.json", "d.json/", "parsing_error/", "parsing_error/old.txt",
                                      "parsing_error/sub/", "parsing_error/sub/fail.json", "z.json"}));
  EXPECT_EQ(log.Count("resuming " + claimed[0] + " from line 1"), 1);
  EXPECT_EQ(sentIds(), (std::vector<int64_t>{0, 1, 2, 10, 11, 20, 30}));  // nothing twice
  EXPECT_EQ(checks.Value(), 2);
  EXPECT_EQ(checkErrors.Value(), 0);
}

TEST_F(Passes, TheRootIsNeverTouched) {
  pass();  // empty
  EXPECT_TRUE(log.Messages().empty());

  configure(10, 2, root / "missing");
  pass();
  EXPECT_TRUE(log.Messages().empty());

  WriteFile(root / "target/x/fail.json", eventLines(0, 1));
  fs::create_directory_symlink(root / "target", root / "link");
  configure(10, 2, root / "link");
  pass();
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_TRUE(fs::exists(root / "target/x/fail.json"));
  EXPECT_EQ(checks.Value(), 3);
  EXPECT_EQ(checkErrors.Value(), 0);
}

TEST_F(Passes, AStopInTheMiddleOfAFileIsResumedFromItsRecord) {
  configure(10, 1);
  WriteFile(root / "a/fail.json", eventLines(0, 50));
  producer.onProduce = [this](int n) {
    if (n == 15) stop.Raise();
  };
  pass();
  EXPECT_EQ(checkErrors.Value(), 0);
  const auto claimed = claimedIn(root.path());
  ASSERT_EQ(claimed.size(), 1u);
  auto record = ReadProgress(ProgressPathFor(claimed[0]));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->directory, "a");
  EXPECT_EQ((*record)->lines, static_cast<int64_t>(producer.Taken().size()));
  EXPECT_LT((*record)->lines, 50);

  producer.onProduce = nullptr;
  coord::OneShot fresh;  // the next start
  pass(fresh);
  EXPECT_EQ(sentIds(), range(0, 50));  // each exactly once
  EXPECT_EQ(Tree(root.path()), std::vector<std::string>{});
}

TEST_F(Passes, AFileNothingCouldTakeStaysClaimedAndCountsAnError) {
  WriteFile(root / "a/fail.json", eventLines(0, 25));
  producer.refuse = Error("broker down");
  queue.refuse = true;
  pass();
  EXPECT_EQ(checkErrors.Value(), 1);
  const auto claimed = claimedIn(root.path());
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(log.Count("found error"), 1);
  EXPECT_NE(log.Text().find("error=\"can not replay " + claimed[0] + ": can't push data to queue: disk full\""),
            std::string::npos);
  auto record = ReadProgress(ProgressPathFor(claimed[0]));
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->lines, 0);

  producer.refuse = Error();
  queue.refuse = false;
  pass();
  EXPECT_EQ(sentIds(), range(0, 25));
  EXPECT_EQ(checkErrors.Value(), 1);
  EXPECT_TRUE(claimedIn(root.path()).empty());
}

TEST_F(Passes, LeftoversOfACrashAreResumedOrTidied) {
  WriteFile(root / "processing-100.json", eventLines(0, 2) + "bad\n" + eventLines(3, 2));
  ASSERT_FALSE(WriteProgress(root / "processing-100.progress.json", Progress{2, "x"}));
  WriteFile(root / "processing-200.json", "worse\n" + eventLines(10, 1));  // no record
  ASSERT_FALSE(WriteProgress(root / "processing-300.progress.json", Progress{5, "gone"}));  // no file
  WriteFile(root / ".processing-400.progress.json.tmp", "half");

  pass();
  EXPECT_EQ(sentIds(), (std::vector<int64_t>{3, 4, 10}));
  EXPECT_EQ(log.Count("resuming " + (root / "processing-100.json") + " from line 2"), 1);
  EXPECT_EQ(log.Count("resuming " + (root / "processing-200.json") + " from line 0"), 1);
  EXPECT_EQ(log.Count("Processed " + (root / "processing-100.json") + " up to line 5"), 1);
  EXPECT_EQ(Tree(root.path()), (std::vector<std::string>{"parsing_error/", "parsing_error/processing-200-parsing_error.json",
                                                         "parsing_error/x-parsing_error.json"}));
  EXPECT_EQ(ReadFile(root / "parsing_error/x-parsing_error.json"), "bad\n");
  EXPECT_EQ(ReadFile(root / "parsing_error/processing-200-parsing_error.json"), "worse\n");
}

}  // namespace
}  // namespace kestrel::failover
