// SetAside: where the records go that the cluster will never take (Refusal
// kRecord). Each is handed to the keeper (the rejected-records store, which
// makes it durable before it answers), counted by reason once kept, and
// noted in the log at most once per reason per period, the note saying how
// many records it stands for. Shared by the dispatcher and the failover
// replay, so that one count and one set of notes covers both.
//
// The caller settles a record only once Put returned success: a record the
// keeper refused stays in the buffer and is tried again.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/producer/refusal.h"
#include "kit/httpserver/abortnotes.h"
#include "kit/logger/logger.h"
#include "kit/result/result.h"
#include "kit/sys/fatal.h"

namespace kestrel::producer {

class SetAside {
 public:
  using Clock = std::chrono::steady_clock;
  // Keeps one item (its bytes as buffered) for a reason, with the client's
  // text as the detail; an error: it was not kept. Safe from many threads.
  using Keeper = std::function<Error(std::string_view item, std::string_view reason, std::string_view detail)>;

  static constexpr std::chrono::seconds kNotePeriod{10};

  // `fatal` learns of a note that could not be written (by default the
  // process's fatal exit).
  SetAside(Keeper keeper, logger::Logger log, sys::Fatal fatal = nullptr, Clock::duration notePeriod = kNotePeriod);

  // Keeps `item`, refused by Kafka with `refused`; counts and notes it once
  // kept. Returns the keeper's error (then nothing is counted).
  Error Put(std::string_view item, RecordReason reason, const Error& refused, Clock::time_point now = Clock::now());
  // Writes the notes held back whose period has passed; the dispatcher's
  // retry thread calls it about once a second.
  void Flush(Clock::time_point now = Clock::now()) { notes_.Flush(now); }

  // Records kept for the reason since the start.
  uint64_t Count(RecordReason reason) const {
    return counts_[static_cast<size_t>(reason)].load(std::memory_order_relaxed);
  }

 private:
  Keeper keeper_;
  sys::Fatal fatal_;
  std::array<std::atomic<uint64_t>, kRecordReasons> counts_{};
  httpserver::AbortNotes notes_;
};

}  // namespace kestrel::producer
