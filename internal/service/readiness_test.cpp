// The readiness verdict in each state, over a buffer and a view of Kafka
// whose answers the test sets, at a clock the test chooses.
#include "internal/service/readiness.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs tables of cases through Readiness::Check and compares the HTTP status and the JSON body it
// returns. Each case builds its own buffer stub, Kafka standing and Readiness, attaches the first
// two with a soft limit, may mark the service as stopping, and then asks for the verdict at a
// given time. The stub stores no events: its size and last failure time are plain fields that a
// test sets before the check. Stub and standing are declared ahead of the Readiness, so they
// outlive the references it is given.
class ScriptedBuffer final : public buffer::Buffer {
 public:
  int64_t size = 0;
  // Left at its default, the clock's epoch, for a buffer that never failed.
  Clock::time_point lastFailure;

  Error Enqueue(std::string_view) override { return Error(); }
  Error EnqueueBatch(std::span<const std::string_view>) override { return Error(); }
  Error EnqueueAgain(std::string_view, buffer::AppendTime) override { return Error(); }
  void FreeSubscribe() override {}
  int64_t Size() const override { return size; }
  Error Subscribe(buffer::Subscriber) override { return Error(); }
  void Settle(int64_t) override {}
  int64_t OldestAppendTime() override { return -1; }
  Clock::time_point LastAppendFailure() const override { return lastFailure; }
  buffer::SyncPolicy Policy() const override { return buffer::SyncPolicy::kNone; }
  // Runs the callback before returning, with no error, so nothing is left waiting for a flush.
  void WhenStored(buffer::Stored done) override { done(Error()); }
  Error Sync() override { return Error(); }
  Error Persist() override { return Error(); }
  const std::string& Identity() const override {
    // Static because Identity returns a reference, which has to stay valid after the call.
    static const std::string kNone;
    return kNone;
  }
};

// A view of Kafka that answers what the test set.
KafkaView viewOf(const KafkaStanding& standing) {
  // The view holds a reference, so the standing must outlive it; each call returns a copy of the
  // standing as it is at that moment.
  return [&standing] { return standing; };
}

TEST(Readiness, EachStateGivesItsStatusAndBody) {
  // One clock reading serves all cases: failure times are derived from it and Check gets the same
  // value, so a failure exactly kAppendFailureWindow old stays exactly on the edge however slowly
  // the test runs.
  const Clock::time_point now = Clock::now();
  const struct Case {
    const char* name;
    bool attached;
    int64_t size;
    // 0 means no limit, so a million items still give 200. With 1000 the verdict turns at 900: 899
    // is ready, 900 is not.
    int64_t softLimit;
    Clock::duration failedAgo;  // 0: never failed
    bool reachable;
    bool stopping;
    int status;
    std::string body;
  } cases[] = {
      {"serving", true, 10, 1000, {}, true, false, 200, R"({"ready":true,"kafka":"reachable"})"},
      {"Kafka unreachable: still ready",
       true,
       10,
       1000,
       {},
       false,
       false,
       200,
       R"({"ready":true,"kafka":"unreachable"})"},
      {"not wired yet",
       false,
       0,
       1000,
       {},
       true,
       false,
       503,
       R"({"ready":false,"reason":"starting","kafka":"reachable"})"},
      {"an append failed just now", true, 10, 1000, 1ms, true, false, 503,
       R"({"ready":false,"reason":"append_failed","kafka":"reachable"})"},
      {"an append failed within the window", true, 10, 1000, kAppendFailureWindow - 1ms, false, false, 503,
       R"({"ready":false,"reason":"append_failed","kafka":"unreachable"})"},
      {"the failure is older than the window", true, 10, 1000, kAppendFailureWindow, true, false, 200,
       R"({"ready":true,"kafka":"reachable"})"},
      {"just below 90 % of the soft limit",
       true,
       899,
       1000,
       {},
       true,
       false,
       200,
       R"({"ready":true,"kafka":"reachable"})"},
      {"at 90 % of the soft limit",
       true,
       900,
       1000,
       {},
       true,
       false,
       503,
       R"({"ready":false,"reason":"near_soft_limit","kafka":"reachable"})"},
      {"past the soft limit",
       true,
       5000,
       1000,
       {},
       true,
       false,
       503,
       R"({"ready":false,"reason":"near_soft_limit","kafka":"reachable"})"},
      {"no soft limit", true, 1'000'000, 0, {}, true, false, 200, R"({"ready":true,"kafka":"reachable"})"},
      {"stopping wins over every other state", true, 5000, 1000, 1ms, false, true, 503,
       R"({"ready":false,"reason":"stopping","kafka":"unreachable"})"},
      {"stopping before the wiring",
       false,
       0,
       1000,
       {},
       true,
       true,
       503,
       R"({"ready":false,"reason":"stopping","kafka":"reachable"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBuffer buffer;
    buffer.size = c.size;
    // A failure kAppendFailureWindow - 1ms old still gives 503, while one exactly as old as the
    // window no longer counts.
    if (c.failedAgo != Clock::duration()) buffer.lastFailure = now - c.failedAgo;
    const KafkaStanding kafka{c.reachable, {}};
    Readiness readiness;
    // Without this call the verdict must be 503 with "starting", even though the buffer is empty
    // and Kafka reachable.
    if (c.attached) readiness.Attach({buffer, c.softLimit, viewOf(kafka)});
    if (c.stopping) readiness.MarkStopping();
    const Readiness::Verdict verdict = readiness.Check(now);
    EXPECT_EQ(verdict.status, c.status);
    EXPECT_EQ(verdict.body, c.body);
  }
}

// A topic Kafka refuses leaves the instance ready (the buffer holds the
// events) and the body says what Kafka answers; brokers that are all down
// say more than a refusal.
TEST(Readiness, AKafkaThatRefusesTheTopicShowsInTheBody) {
  const struct Case {
    bool reachable;
    // Empty when Kafka refuses nothing. The text is expected in the body only while reachable is
    // true; otherwise "unreachable" replaces it.
    std::string_view refusing;
    bool stopping;
    int status;
    std::string body;
  } cases[] = {
      {true, "Broker: Unknown topic or partition", false, 200,
       R"({"ready":true,"kafka":"refusing: Broker: Unknown topic or partition"})"},
      {true, "Broker: Topic authorization failed", true, 503,
       R"({"ready":false,"reason":"stopping","kafka":"refusing: Broker: Topic authorization failed"})"},
      {false, "Local: All broker connections are down", false, 200, R"({"ready":true,"kafka":"unreachable"})"},
      {true, "", false, 200, R"({"ready":true,"kafka":"reachable"})"},
  };
  for (const Case& c : cases) {
    // The expected bodies all differ, so the body can name the case in a failure message.
    SCOPED_TRACE(c.body);
    ScriptedBuffer buffer;
    const KafkaStanding kafka{c.reachable, c.refusing};
    Readiness readiness;
    // With no soft limit and no failed append, stopping is the one thing that can make the status
    // 503 here.
    readiness.Attach({buffer, 0, viewOf(kafka)});
    if (c.stopping) readiness.MarkStopping();
    const Readiness::Verdict verdict = readiness.Check(Clock::now());
    EXPECT_EQ(verdict.status, c.status);
    EXPECT_EQ(verdict.body, c.body);
  }
}

}  // namespace
}  // namespace kestrel::service
