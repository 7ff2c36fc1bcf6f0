// Rate-limited notes of aborted requests.
#include "kit/httpserver/abortnotes.h"

namespace kestrel::httpserver {

// Thins out repeated notes by keeping, per reason, the time of the last one written and what was
// held since. Note writes at once or holds, Flush writes what is due, and both go through write,
// which restarts the period. The writer runs with mu_ held.
std::optional<AbortNotes::Clock::time_point> AbortNotes::Note(std::string_view reason, std::string_view note,
                                                              Clock::time_point now) {
  sys::MutexLock lock(mu_);
  auto it = reasons_.find(reason);
  if (it == reasons_.end()) {
    if (reasons_.size() >= kMaxReasons) reason = {};  // the shared count
    auto [added, fresh] = reasons_.try_emplace(std::string(reason));
    it = added;
    if (fresh) {
      write(it->second, note, 1, now);
      return std::nullopt;
    }
  }
  Reason& r = it->second;
  if (now - r.last >= period_) {
    write(r, note, r.held + 1, now);
    return std::nullopt;
  }
  r.latest.assign(note);
  // Only the first held request asks for a timer: with a note at 0 s and a 10 s period, an abort
  // at 1 s returns 10 s, one at 2 s nothing.
  return ++r.held == 1 ? std::optional(r.last + period_) : std::nullopt;
}

void AbortNotes::Flush(Clock::time_point now) {
  sys::MutexLock lock(mu_);
  for (auto& [reason, r] : reasons_) {
    if (r.held > 0 && now - r.last >= period_) write(r, r.latest, r.held, now);
  }
}

void AbortNotes::write(Reason& r, std::string_view note, uint64_t requests, Clock::time_point now) {
  try {
    write_(note, requests);
  } catch (...) {
    // The note is lost; the count in the metrics still has the request.
  }
  r.last = now;
  r.held = 0;
}

}  // namespace kestrel::httpserver
