// The page preparer makes the pages asked for, and none the head has left.
#include "pagequeue/pagepreparer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "pagequeue/testutil.h"

namespace kestrel::pagequeue {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Waits (at most 10 s) for the file to appear.
bool appears(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class PagePreparerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(pages_.MakeDirs()); }
  void TearDown() override { pages_.Close(); }

  std::string file(const char* sub, int n) const {
    return dir_.Path() + "/q/" + sub + "/page-" + std::to_string(n) + ".dat";
  }

  TempDir dir_;
  QueuePages pages_{dir_.Path() + "/q", 100, 2};
  RWLock pagesMu_;
  std::atomic<int64_t> headIndex_{0};
  std::atomic<int64_t> headDataPage_{0};
  // Declared last, so destroyed first: its destructor joins the thread before the pages, lock and
  // counters it refers to go away.
  PagePreparer preparer_{pages_, pagesMu_, headIndex_, headDataPage_};
};

TEST_F(PagePreparerTest, PreparesTheRequestedPages) {
  preparer_.Start();
  // Both numbers lie ahead of the head's pages (0 and 0), so neither is skipped.
  preparer_.RequestPages(1, 2);
  EXPECT_TRUE(appears(file("data", 1)));
  EXPECT_TRUE(appears(file("index", 2)));
  preparer_.Stop();
}

TEST_F(PagePreparerTest, SkipsAPageTheHeadHasLeft) {
  headDataPage_ = 3;
  headIndex_ = 8;  // index page 2
  preparer_.Start();
  preparer_.RequestPages(2, -1);
  preparer_.RequestPages(-1, 1);
  // The thread prepares data before index in each round, and a merged index request keeps the
  // higher number. Once index page 2 exists, the requests for data page 2 and index page 1 have
  // been skipped or absorbed, so their absence is conclusive.
  preparer_.RequestPages(-1, 2);  // served with or after the others
  ASSERT_TRUE(appears(file("index", 2)));
  preparer_.Stop();
  EXPECT_FALSE(fs::exists(file("data", 2)));
  EXPECT_FALSE(fs::exists(file("index", 1)));
}

TEST_F(PagePreparerTest, RequestsBeforeAStopAreDropped) {
  preparer_.RequestPages(0, -1);  // not started: nothing serves it
  // With no thread to join, Stop still resets the pending page numbers to -1.
  preparer_.Stop();
  preparer_.Start();
  // A surviving request for data page 0 would be served before this one, so index page 0 appearing
  // proves it was dropped.
  preparer_.RequestPages(-1, 0);
  ASSERT_TRUE(appears(file("index", 0)));
  preparer_.Stop();
  EXPECT_FALSE(fs::exists(file("data", 0)));
}

}  // namespace
}  // namespace kestrel::pagequeue
