// AbortNotes: the server's notes of the requests it dropped without an
// answer (a handler that threw, a later answer aborted), at most one line per
// reason per period, each carrying the number of requests it stands for.
// A full disk makes every push abort with the same reason: without this the
// log would take a line per push.
//
// The first abort of a reason is noted at once (1 request). Those that come
// within the period after a note are counted; the next note of that reason,
// due when the period has passed, carries their number and the latest
// request's text. Note says when that is, so that the caller sets a timer
// for Flush (the server does on the aborting connection's loop); a later
// abort of the same reason after the period writes it too. At most
// kMaxReasons reasons are told apart; the rest share one count.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kit/sys/mutex.h"
#include "kit/sys/thread_annotations.h"

namespace kestrel::httpserver {

class AbortNotes {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes one note: its text and the requests it stands for.
  using Writer = std::function<void(std::string_view note, uint64_t requests)>;

  static constexpr size_t kMaxReasons = 64;

  AbortNotes(Writer write, Clock::duration period) : write_(std::move(write)), period_(period) {}

  // Counts one aborted request. Returns when a note held back becomes due,
  // once per held note (the caller calls Flush then), else nothing.
  std::optional<Clock::time_point> Note(std::string_view reason, std::string_view note,
                                        Clock::time_point now = Clock::now());
  // Writes the held notes that are due.
  void Flush(Clock::time_point now = Clock::now());

 private:
  struct Reason {
    Clock::time_point last;  // when its last note was written
    uint64_t held = 0;       // requests since then
    std::string latest;      // the text of the latest of them
  };

  void write(Reason& r, std::string_view note, uint64_t requests, Clock::time_point now) REQUIRES(mu_);

  const Writer write_;
  const Clock::duration period_;
  sys::Mutex mu_;
  std::map<std::string, Reason, std::less<>> reasons_ GUARDED_BY(mu_);
};

}  // namespace kestrel::httpserver
