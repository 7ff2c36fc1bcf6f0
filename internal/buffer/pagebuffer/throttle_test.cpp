// ErrorThrottle: the first failure is written at once, the following ones
// within the period are counted into the next record, and a flush writes
// what a burst left once the period is over.
#include "internal/buffer/pagebuffer/throttle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "kit/sys/fd.h"

namespace kestrel::pagebuffer {
namespace {

using namespace std::chrono_literals;

TEST(ErrorThrottleTest, OneRecordPerPeriodCarryingTheFailuresItStandsFor) {
  const std::string path = ::testing::TempDir() + "throttle-" + std::to_string(getpid()) + ".log";
  sys::Fd log(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0644));
  ErrorThrottle t(logger::Logger::ToFd(log.get(), logger::Level::kInfo), "could not append", 10s);
  const auto t0 = ErrorThrottle::Clock::time_point{} + 1h;

  // (seconds after t0, failure or flush, records written after it)
  struct Step {
    int at;
    bool failure;
    size_t records;
  };
  const Step steps[] = {
      {0, true, 1},    // the first failure is written at once
      {1, true, 1},    // counted
      {2, true, 1},    // counted
      {5, false, 1},   // flush within the period: nothing
      {12, false, 2},  // flush after it: the two counted ones
      {13, false, 2},  // nothing pending
      {14, true, 2},   // within the period of the last record: counted
      {30, true, 3},   // past it: written with the one before
  };
  for (const Step& s : steps) {
    if (s.failure) {
      t.Failed(Error("No space left on device #" + std::to_string(s.at)), t0 + std::chrono::seconds(s.at));
    } else {
      t.Flush(t0 + std::chrono::seconds(s.at));
    }
    std::ifstream in(path);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    EXPECT_EQ(n, s.records) << "at " << s.at;
  }
  (void)log.Close();
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("msg=\"could not append\" error=\"No space left on device #0\" failures=1"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("error=\"No space left on device #2\" failures=2"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("error=\"No space left on device #30\" failures=2"), std::string::npos) << lines[2];
  std::remove(path.c_str());
}

}  // namespace
}  // namespace kestrel::pagebuffer
