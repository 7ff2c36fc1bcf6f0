// Rate-limited error records.
#include "internal/buffer/pagebuffer/throttle.h"

namespace kestrel::pagebuffer {

void ErrorThrottle::Failed(const Error& err, Clock::time_point now) {
  sys::MutexLock lock(mu_);
  ++pending_;
  lastError_ = err.Text();
  if (!written_ || now - last_ >= period_) write(now);
}

void ErrorThrottle::Flush(Clock::time_point now) {
  sys::MutexLock lock(mu_);
  if (pending_ > 0 && now - last_ >= period_) write(now);
}

void ErrorThrottle::write(Clock::time_point now) {
  // A record that cannot be written is not worth more than the failure it
  // reports; the counters still have it.
  (void)log_.LogError({"msg", msg_, "error", lastError_, "failures", pending_});
  written_ = true;
  last_ = now;
  pending_ = 0;
}

}  // namespace kestrel::pagebuffer
