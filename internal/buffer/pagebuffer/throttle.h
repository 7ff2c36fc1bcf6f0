// ErrorThrottle: error records of one kind written at most once per period,
// each saying how many failures it stands for, so that a full disk or a
// damaged stretch of the buffer gives a few lines instead of one per event.
//
// The first failure is written at once; the ones that follow within the
// period are counted, and the next record (written by a later failure or by
// Flush, once the period has passed) carries their number and the latest
// error. Only failures pay: nothing here runs on a path that succeeded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "kit/logger/logger.h"
#include "kit/result/result.h"
#include "kit/sys/mutex.h"

namespace kestrel::pagebuffer {

class ErrorThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  ErrorThrottle(logger::Logger log, std::string msg, Clock::duration period)
      : log_(std::move(log)), msg_(std::move(msg)), period_(period) {}

  // Counts one failure and writes a record when the period since the last
  // one has passed (or none was written yet).
  void Failed(const Error& err, Clock::time_point now = Clock::now());
  // Writes the failures counted since the last record, if any, once the
  // period has passed. For a periodic task.
  void Flush(Clock::time_point now = Clock::now());

 private:
  void write(Clock::time_point now) REQUIRES(mu_);

  const logger::Logger log_;
  const std::string msg_;
  const Clock::duration period_;
  sys::Mutex mu_;
  bool written_ GUARDED_BY(mu_) = false;
  Clock::time_point last_ GUARDED_BY(mu_);  // when the last record was written
  int64_t pending_ GUARDED_BY(mu_) = 0;     // failures not yet in a record
  std::string lastError_ GUARDED_BY(mu_);
};

}  // namespace kestrel::pagebuffer
