// AbortNotes on a scripted clock: one note per reason per period, each with
// the requests it stands for; reasons apart; a bounded number of them.
#include "kit/httpserver/abortnotes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrel::httpserver {
namespace {

using namespace std::chrono_literals;

struct Written {
  std::vector<std::string> lines;  // "note xN"
  AbortNotes::Writer Into() {
    return [this](std::string_view note, uint64_t n) { lines.push_back(std::string(note) + " x" + std::to_string(n)); };
  }
};

TEST(AbortNotesTest, OneNotePerReasonPerPeriodWithItsCount) {
  Written w;
  AbortNotes notes(w.Into(), 10s);
  const auto t0 = AbortNotes::Clock::time_point{} + 1h;
  // (seconds after t0; reason; note; flush instead of a note; the timer Note asks for; lines after)
  struct Step {
    int at;
    const char* reason;  // nullptr: Flush
    const char* note;
    std::optional<int> due;
    std::vector<std::string> lines;
  };
  const Step steps[] = {
      {0, "disk full", "a1", std::nullopt, {"a1 x1"}},
      {1, "disk full", "a2", 10, {"a1 x1"}},
      {2, "disk full", "a3", std::nullopt, {"a1 x1"}},
      {3, "bad", "b1", std::nullopt, {"a1 x1", "b1 x1"}},
      {9, nullptr, "", std::nullopt, {"a1 x1", "b1 x1"}},
      {10, nullptr, "", std::nullopt, {"a1 x1", "b1 x1", "a3 x2"}},
      {12, nullptr, "", std::nullopt, {"a1 x1", "b1 x1", "a3 x2"}},
      {25, "disk full", "a4", std::nullopt, {"a1 x1", "b1 x1", "a3 x2", "a4 x1"}},
      {26, "disk full", "a5", 35, {"a1 x1", "b1 x1", "a3 x2", "a4 x1"}},
      {40, "disk full", "a6", std::nullopt, {"a1 x1", "b1 x1", "a3 x2", "a4 x1", "a6 x2"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    const auto now = t0 + std::chrono::seconds(s.at);
    if (s.reason == nullptr) {
      notes.Flush(now);
    } else {
      auto due = notes.Note(s.reason, s.note, now);
      EXPECT_EQ(due.has_value(), s.due.has_value());
      if (due && s.due) {
        EXPECT_EQ(*due, t0 + std::chrono::seconds(*s.due));
      }
    }
    EXPECT_EQ(w.lines, s.lines);
  }
}

TEST(AbortNotesTest, ReasonsPastTheBoundShareOneCount) {
  Written w;
  AbortNotes notes(w.Into(), 10s);
  const auto t0 = AbortNotes::Clock::time_point{} + 1h;
  for (size_t i = 0; i < AbortNotes::kMaxReasons; ++i) notes.Note("r" + std::to_string(i), "n", t0);
  EXPECT_EQ(w.lines.size(), AbortNotes::kMaxReasons);
  notes.Note("new-1", "x1", t0);  // the shared slot's first note
  notes.Note("new-2", "x2", t0);
  notes.Note("new-3", "x3", t0);
  EXPECT_EQ(w.lines.size(), AbortNotes::kMaxReasons + 1);
  notes.Flush(t0 + 10s);
  ASSERT_EQ(w.lines.size(), AbortNotes::kMaxReasons + 2);
  EXPECT_EQ(w.lines.back(), "x3 x2");
}

}  // namespace
}  // namespace kestrel::httpserver
