// SetAside: a record is counted only once the keeper kept it, and the log
// gets one note per reason per period, carrying the records it stands for.
#include "internal/producer/setaside.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "kit/sys/fd.h"

namespace kestrel::producer {
namespace {

using namespace std::chrono_literals;

// Runs SetAside against a real log file and a keeper that lives in the fixture. make() wires its
// three outlets: kept items land in kept_, notes in the file that logLines() reads back, and fatal
// reports in stops_. The test passes its own times to Put and Flush, so the ten-second period is
// crossed without waiting.
class SetAsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at once from truncating each other's log.
    logPath_ = ::testing::TempDir() + "setaside-" + std::to_string(getpid()) + ".log";
    fd_ = sys::Fd(::open(logPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0644));
  }
  void TearDown() override {
    (void)fd_.Close();
    std::remove(logPath_.c_str());
  }
  std::vector<std::string> logLines() {
    std::ifstream in(logPath_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // SetAside holds atomics, so it can't be copied or moved; returning the temporary directly
  // builds it in the caller's variable, and the this its note callback captured stays valid.
  SetAside make() {
    return SetAside(
        [this](std::string_view item, std::string_view reason, std::string_view detail) {
          // Read at each call, so a test can make the keeper fail after the object is built.
          if (refuse_) return Error("disk full");
          kept_.push_back(std::string(item) + "|" + std::string(reason) + "|" + std::string(detail));
          return Error();
        },
        logger::Logger::ToFd(fd_.get(), logger::Level::kInfo), [this](const Error& e) { stops_.push_back(e.Text()); },
        10s);
  }

  std::string logPath_;
  sys::Fd fd_;
  bool refuse_ = false;
  std::vector<std::string> kept_;
  std::vector<std::string> stops_;
};

TEST_F(SetAsideTest, CountsWhatWasKeptAndNotesOncePerReasonPerPeriod) {
  SetAside s = make();
  const auto t0 = SetAside::Clock::now();
  const Error tooLarge("Broker: Message size too large");
  // An Error tests true when set, so ASSERT_FALSE demands success.
  ASSERT_FALSE(s.Put("a", RecordReason::kTooLarge, tooLarge, t0));
  ASSERT_FALSE(s.Put("b", RecordReason::kTooLarge, tooLarge, t0 + 1s));
  ASSERT_FALSE(s.Put("c", RecordReason::kTooLarge, tooLarge, t0 + 2s));
  ASSERT_FALSE(s.Put("d", RecordReason::kPolicy, Error("Broker: Policy violation"), t0 + 2s));
  refuse_ = true;
  EXPECT_EQ(s.Put("e", RecordReason::kTooLarge, tooLarge, t0 + 3s).Text(), "disk full");

  EXPECT_EQ(kept_, (std::vector<std::string>{
                       "a|too_large|Broker: Message size too large", "b|too_large|Broker: Message size too large",
                       "c|too_large|Broker: Message size too large", "d|policy_violation|Broker: Policy violation"}));
  EXPECT_EQ(s.Count(RecordReason::kTooLarge), 3u) << "the one not kept is not counted";
  EXPECT_EQ(s.Count(RecordReason::kPolicy), 1u);
  EXPECT_EQ(s.Count(RecordReason::kInvalid), 0u);
  ASSERT_EQ(logLines().size(), 2u) << "the first of each reason at once";

  s.Flush(t0 + 5s);
  EXPECT_EQ(logLines().size(), 2u) << "within the period";
  // Record a was noted at t0, while b and c were held back; exactly ten seconds later the period
  // counts as passed, so one more line appears with records=2. The unkept e adds nothing, and
  // policy_violation has nothing held.
  s.Flush(t0 + 10s);
  const std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("reason=too_large error=\"Broker: Message size too large\" records=1"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("reason=policy_violation"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("reason=too_large error=\"Broker: Message size too large\" records=2"), std::string::npos)
      << lines[2];
  EXPECT_TRUE(stops_.empty());
}

}  // namespace
}  // namespace kestrel::producer
