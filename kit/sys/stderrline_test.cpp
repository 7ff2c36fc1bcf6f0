// Test of the plain standard-error line: the date first, and whole lines
// when several threads write at once.
#include "kit/sys/stderrline.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/sys/fd.h"

namespace kestrel::sys {
namespace {

using ::testing::MatchesRegex;

TEST(StderrLine, WholeLinesFromManyThreads) {
  char path[] = "/tmp/kestrel-stderr-XXXXXX";
  Fd file(::mkstemp(path));
  ASSERT_TRUE(file.valid());
  ::unlink(path);
  // A second descriptor for the real standard error, because the dup2 below points STDERR_FILENO
  // at the file.
  Fd saved(::dup(STDERR_FILENO));
  ASSERT_TRUE(saved.valid());
  ASSERT_EQ(::dup2(file.get(), STDERR_FILENO), STDERR_FILENO);

  constexpr int kThreads = 4, kLines = 200;
  const std::string body(3000, 'b');  // long enough to tear if written in pieces
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) StderrLine(std::to_string(t) + body, i % 2 ? ": " : " ");
    });
  }
  for (auto& t : threads) t.join();
  // Put back only after every thread has been joined: a line written later would miss the file and
  // spoil the count.
  ASSERT_EQ(::dup2(saved.get(), STDERR_FILENO), STDERR_FILENO);

  std::string out;
  // After dup2 both descriptors share one file offset, which the writes have moved to the end;
  // without going back to 0 the read would find nothing.
  ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  ASSERT_EQ(ReadAll(file.get(), &out), 0);
  std::istringstream lines(out);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_THAT(line, MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:? [0-3]b+)"));
    // The pattern accepts any number of b's from one up, so a torn body could still match it; the
    // count demands all 3000.
    ASSERT_EQ(std::count(line.begin(), line.end(), 'b'), static_cast<long>(body.size()));
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace kestrel::sys
