// Crash safety: a writer process appends as fast as it can, single items and
// batches, and is killed with SIGKILL at random moments; after each kill the
// queue is reopened and every append the writer saw return must be there
// once, in order, byte for byte, and every batch whole or not at all.
// A kill leaves the page cache intact, so this exercises exactly the write
// order of an append (data, index items, head counter) and of page creation.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "pagequeue/crash_options.h"
#include "pagequeue/filequeue.h"
#include "pagequeue/testutil.h"

extern char** environ;

namespace kestrel::pagequeue {
namespace {

using testing::CheckCrashItem;
using testing::kCrashReportSlots;
using testing::TempDir;

// ThreadSanitizer makes every start of the writer slow (its shadow memory):
// fewer kills keep that lane's run short.
#if defined(__SANITIZE_THREAD__)
constexpr int kCycles = 50;
#else
constexpr int kCycles = 100;
#endif
constexpr int kWriterThreads = 2;

struct Report {
  int64_t index;
  uint64_t tag;
};

pid_t spawnWriter(const std::string& dir, int cycle, const std::string& reportFile) {
  const std::string cycleArg = std::to_string(cycle);
  const std::string threadsArg = std::to_string(kWriterThreads);
  char* argv[] = {const_cast<char*>(KESTREL_CRASH_WRITER), const_cast<char*>(dir.c_str()),
                  const_cast<char*>(cycleArg.c_str()),     const_cast<char*>(threadsArg.c_str()),
                  const_cast<char*>(reportFile.c_str()),   nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, KESTREL_CRASH_WRITER, nullptr, nullptr, argv, environ);
  return rc == 0 ? pid : -1;
}

// The writer's report file, mapped shared so that the test sees the reports
// as they are written.
class ReportFile {
 public:
  explicit ReportFile(const std::string& path) {
    testing::WriteFile(path, std::vector<uint8_t>(kSize, 0));
    const int fd = ::open(path.c_str(), O_RDONLY);
    void* p = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    words_ = p == MAP_FAILED ? nullptr : static_cast<uint64_t*>(p);
  }
  ~ReportFile() {
    if (words_) ::munmap(words_, kSize);
  }
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  bool ok() const { return words_ != nullptr; }

  // The completed reports; slots being written are skipped.
  std::vector<Report> Reports() const {
    std::vector<Report> out;
    const uint64_t n =
        std::min<uint64_t>(std::atomic_ref<uint64_t>(words_[0]).load(std::memory_order_acquire), kCrashReportSlots);
    for (uint64_t k = 0; k < n; ++k) {
      const uint64_t* rec = words_ + 1 + 3 * k;
      const uint64_t mark = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(rec[2])).load(std::memory_order_acquire);
      if (mark != 0 && mark == ~rec[1]) out.push_back({static_cast<int64_t>(rec[0]), rec[1]});
    }
    return out;
  }

  bool Started() const { return std::atomic_ref<uint64_t>(words_[3]).load(std::memory_order_acquire) != 0; }

 private:
  static constexpr size_t kSize = 8 + 24 * kCrashReportSlots;
  uint64_t* words_ = nullptr;
};

TEST(FileQueueCrashTest, EveryReturnedAppendSurvivesSigkill) {
  TempDir dir;
  const std::string reportFile = dir.Path() + "/reports";
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::set<uint64_t> seenTags;
  int64_t reportedTotal = 0;

  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    std::filesystem::remove(reportFile);
    ReportFile report(reportFile);
    ASSERT_TRUE(report.ok());
    const pid_t pid = spawnWriter(dir.Path(), cycle, reportFile);
    ASSERT_GT(pid, 0);

    // Wait until the writer appends, let it run for a random while, kill it.
    const auto startDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!report.Started() && std::chrono::steady_clock::now() < startDeadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 15000)(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer failed: " << status;
    const std::vector<Report> reports = report.Reports();
    ASSERT_FALSE(reports.empty()) << "the writer reported nothing";
    reportedTotal += static_cast<int64_t>(reports.size());

    FileQueue q;
    ASSERT_FALSE(q.Open(dir.Path(), "q", testing::CrashOptions()));
    // Every waiting item is taken (and stays in the queue until settled):
    // each is whole, appears once, at consecutive indexes, and each writer
    // thread's items form a gap-free run in order.
    const std::vector<testing::Taken> waiting = testing::TakeUpTo(q, q.Size());
    std::map<int64_t, uint64_t> tagAt;
    std::map<uint64_t, uint64_t> lastSeq;  // (cycle, thread) -> seq
    int64_t expectIndex = q.FrontIndex();
    for (const testing::Taken& item : waiting) {
      ASSERT_FALSE(item.err) << item.err.Text();
      ASSERT_EQ(item.index, expectIndex++);
      std::optional<uint64_t> tag = CheckCrashItem(item.data);
      ASSERT_TRUE(tag) << "torn item at index " << item.index;
      tagAt[item.index] = *tag;
      const uint64_t writer = *tag >> 32, seq = *tag & 0xFFFFFFFF;
      if (lastSeq.count(writer)) {
        ASSERT_EQ(seq, lastSeq[writer] + 1) << "index " << item.index;
      } else if ((*tag >> 40) == uint64_t(cycle)) {
        ASSERT_EQ(seq, 1u) << "index " << item.index;  // this run's items are all still here
      }
      lastSeq[writer] = seq;
      if ((*tag >> 40) == uint64_t(cycle)) {
        ASSERT_TRUE(seenTags.insert(*tag).second) << "duplicate item " << *tag;
      }
    }
    ASSERT_EQ(expectIndex, q.HeadIndex());
    for (const auto& [writer, seq] : lastSeq) {
      if ((writer >> 8) == uint64_t(cycle) && (writer & 0xFF) % 2 == 1) {
        ASSERT_EQ(seq % testing::kCrashBatch, 0u) << "a batch cut short by the kill, writer " << writer;
      }
    }
    for (const Report& r : reports) {
      auto it = tagAt.find(r.index);
      ASSERT_NE(it, tagAt.end()) << "reported append " << r.index << " is missing";
      ASSERT_EQ(it->second, r.tag) << "index " << r.index;
    }

    // Settle all or most of the items (the rest is checked again, from a
    // restart with items waiting), and collect now and then.
    const int64_t keep =
        std::uniform_int_distribution<int64_t>(0, 1)(rng) == 0 ? 0 : std::uniform_int_distribution<int64_t>(0, 50)(rng);
    const int64_t settle = std::max<int64_t>(0, static_cast<int64_t>(waiting.size()) - keep);
    for (int64_t i = 0; i < settle; ++i) q.Settle(waiting[static_cast<size_t>(i)].index);
    if (cycle % 3 == 0) {
      ASSERT_FALSE(q.Gc());
    }
  }
  EXPECT_GT(reportedTotal, kCycles);
  std::printf("crash test: %d kills, %lld reported appends verified\n", kCycles, static_cast<long long>(reportedTotal));
}

}  // namespace
}  // namespace kestrel::pagequeue
