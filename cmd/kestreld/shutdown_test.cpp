// The stop's order and time limits: RunShutdown over steps that record what
// they were asked and when, so no process, signal or sleep is needed. The
// warnings are read back from the logger's file.
#include "cmd/kestreld/shutdown.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kit/sys/fd.h"

namespace kestrel::kestreld {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The public fields above the calls are set by a test before the run. Left at their defaults they
// describe a stop in which nothing goes wrong, so a test changes just the answer it is about.
class RecordedSteps final : public ShutdownSteps {
 public:
  // What the components answer.
  bool monitorHandsOver = true;
  Error shutdownErr;
  // What AwaitSends reports. Zero lets the sequence go straight to AwaitAllSends; with 2,
  // AbandonSends is expected in between, and the number appears in the warning.
  int32_t openAfterGrace = 0;
  Error syncErr;

  // What the sequence did.
  std::vector<std::string> calls;
  // A default TimePoint is the clock's epoch, so two deadlines that were never passed in would
  // compare equal. The comparison of calls is what proves that both steps ran.
  TimePoint raisedAt, monitorDeadline, serverDeadline, freedAt, sendsDeadline;

  void WaitForReason() override { calls.push_back("WaitForReason"); }
  void MarkUnready() override { calls.push_back("MarkUnready"); }
  void AwaitUnreadyGrace() override { calls.push_back("AwaitUnreadyGrace"); }
  void NotifyStopping() override { calls.push_back("NotifyStopping"); }
  void RaiseStop() override {
    calls.push_back("RaiseStop");
    raisedAt = Clock::now();
  }
  bool AwaitMonitor(TimePoint deadline) override {
    calls.push_back("AwaitMonitor");
    monitorDeadline = deadline;
    // A false answer comes back at once instead of at the deadline, so the late monitor is tested
    // without waiting the 5 seconds.
    return monitorHandsOver;
  }
  Error ShutdownServer(TimePoint deadline) override {
    calls.push_back("ShutdownServer");
    serverDeadline = deadline;
    return shutdownErr;
  }
  void CloseServer() override { calls.push_back("CloseServer"); }
  void StopIntake() override { calls.push_back("StopIntake"); }
  void FreeSubscribe() override {
    calls.push_back("FreeSubscribe");
    freedAt = Clock::now();
  }
  int32_t AwaitSends(TimePoint deadline) override {
    calls.push_back("AwaitSends");
    sendsDeadline = deadline;
    return openAfterGrace;
  }
  void AbandonSends() override { calls.push_back("AbandonSends"); }
  void AwaitAllSends() override { calls.push_back("AwaitAllSends"); }
  Error SyncBuffer() override {
    calls.push_back("SyncBuffer");
    return syncErr;
  }
};

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests in one process
    // share the name, one after the other.
    logPath_ = ::testing::TempDir() + "shutdown-" + std::to_string(::getpid()) + ".log";
    // O_APPEND matters to the table test, which empties the file between cases: ftruncate does not
    // move the descriptor's offset, so without it the next record would land after a gap of zero
    // bytes.
    log_ = sys::Fd(::open(logPath_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0644));
    ASSERT_TRUE(log_.valid());
  }
  void TearDown() override {
    (void)log_.Close();
    std::remove(logPath_.c_str());
  }

  // At kDebug, records below warn reach the file too, so an unexpected one fails the level check
  // in warnings() instead of being filtered out.
  void run(RecordedSteps& steps) { RunShutdown(steps, logger::Logger::ToFd(log_.get(), logger::Level::kDebug)); }

  // The msg of every record, in order.
  std::vector<std::string> warnings() {
    std::ifstream in(logPath_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      EXPECT_NE(line.find(" level=warn "), std::string::npos) << line;
      const size_t at = line.find(" msg=");
      // Skips the five characters of " msg=" and keeps the rest of the line, quotes and later
      // fields included: msg="a" error="b" yields "a" error="b". A line without a msg is kept
      // whole, so it shows up in the failed comparison.
      out.push_back(at == std::string::npos ? line : line.substr(at + 5));
    }
    return out;
  }

  std::string logPath_;
  sys::Fd log_;
};

// Unready first, and the grace before the listener closes.
const std::vector<std::string> kOrderlyStop = {"WaitForReason", "MarkUnready",  "NotifyStopping", "AwaitUnreadyGrace",
                                               "RaiseStop",     "AwaitMonitor", "ShutdownServer", "StopIntake",
                                               "FreeSubscribe", "AwaitSends",   "AwaitAllSends",  "SyncBuffer"};

TEST_F(ShutdownTest, StepsRunInOrderUnderOneDeadlineAndThenTheGrace) {
  RecordedSteps steps;
  run(steps);
  EXPECT_EQ(steps.calls, kOrderlyStop);
  // One deadline, taken before `stop` was raised, bounds the monitor's
  // hand-over and the HTTP shutdown together.
  EXPECT_EQ(steps.monitorDeadline, steps.serverDeadline);
  EXPECT_LE(steps.monitorDeadline - steps.raisedAt, kShutdownDeadline);
  // If 2 ms pass between taking the deadline and RaiseStop, the difference is 4.998 s. The lower
  // bound leaves a slow machine up to a second.
  EXPECT_GT(steps.monitorDeadline - steps.raisedAt, kShutdownDeadline - 1s);
  // The grace for the sends counts from the end of the delivery task.
  EXPECT_GE(steps.sendsDeadline - steps.freedAt, kSendGrace);
  // Here the deadline is taken after freedAt, so a delay makes the difference larger than 3 s, not
  // smaller.
  EXPECT_LT(steps.sendsDeadline - steps.freedAt, kSendGrace + 1s);
  // The waiting message is logged even when no send is open, so every case below expects it too.
  EXPECT_EQ(warnings(), std::vector<std::string>{"\"Waiting for remaining subscriber subroutines...\""});
}

TEST_F(ShutdownTest, WhatGoesWrongIsWarnedAboutAndTheStopGoesOn) {
  const struct Case {
    const char* name;
    bool monitorHandsOver;
    Error shutdownErr;
    int32_t openAfterGrace;
    std::vector<std::string> calls;
    std::vector<std::string> warnings;
    // Last and with a default, so that rows without a sync failure can leave it out.
    Error syncErr = Error();
  } cases[] = {
      {"the monitor does not hand over in time",
       false,
       Error(),
       0,
       kOrderlyStop,
       {"\"Loop did not stop after 5s, forcing shutdown...\\n\"",
        "\"Waiting for remaining subscriber subroutines...\""}},
      {"the HTTP shutdown runs out of time: the forced close",
       true,
       Error("context deadline exceeded"),
       0,
       {"WaitForReason", "MarkUnready", "NotifyStopping", "AwaitUnreadyGrace", "RaiseStop", "AwaitMonitor",
        "ShutdownServer", "CloseServer", "StopIntake", "FreeSubscribe", "AwaitSends", "AwaitAllSends", "SyncBuffer"},
       {"\"Waiting for remaining subscriber subroutines...\""}},
      {"sends still open after the grace are given up",
       true,
       Error(),
       2,
       {"WaitForReason", "MarkUnready", "NotifyStopping", "AwaitUnreadyGrace", "RaiseStop", "AwaitMonitor",
        "ShutdownServer", "StopIntake", "FreeSubscribe", "AwaitSends", "AbandonSends", "AwaitAllSends", "SyncBuffer"},
       {"\"Waiting for remaining subscriber subroutines...\"",
        "\"2 sends still open after 3s: given up, their events stay in the local queue for the next start\""}},
      {"the buffer's last sync fails",
       true,
       Error(),
       0,
       kOrderlyStop,
       {"\"Waiting for remaining subscriber subroutines...\"",
        "\"could not sync the local queue at the stop; the next start may send events again\" "
        "error=\"msync: Input/output error\""},
       Error("msync: Input/output error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log file is opened once per test, so the previous case's records must go before
    // warnings() reads it again.
    ASSERT_EQ(::ftruncate(log_.get(), 0), 0);
    RecordedSteps steps;
    steps.monitorHandsOver = c.monitorHandsOver;
    steps.shutdownErr = c.shutdownErr;
    steps.openAfterGrace = c.openAfterGrace;
    steps.syncErr = c.syncErr;
    run(steps);
    EXPECT_EQ(steps.calls, c.calls);
    EXPECT_EQ(warnings(), c.warnings);
  }
}

}  // namespace
}  // namespace kestrel::kestreld
