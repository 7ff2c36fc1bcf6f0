// The size watchdog.
#include "internal/watchdog/watchdog.h"

#include <limits>
#include <string>

namespace kestrel::watchdog {
namespace {

// a + b and a - b for a margin b > 0, held at the int64 bounds (a limit
// near the bounds must not wrap around).
int64_t plusMargin(int64_t a) {
  return a > std::numeric_limits<int64_t>::max() - kLimitMargin ? std::numeric_limits<int64_t>::max()
                                                                : a + kLimitMargin;
}
int64_t minusMargin(int64_t a) {
  return a < std::numeric_limits<int64_t>::min() + kLimitMargin ? std::numeric_limits<int64_t>::min()
                                                                : a - kLimitMargin;
}

}  // namespace

void CheckSize(const WatchdogDeps& p) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + p.tick;

  int64_t limit = p.softLimit;
  bool raised = false;
  if (p.startSize >= p.softLimit) {
    limit = plusMargin(p.startSize);
    raised = true;
    // A lost record here changes nothing the service does.
    (void)p.log.LogInfo({"msg", "queue size limit temporarily adjusted to " + std::to_string(limit)});
  }
  const int64_t switchBackAt = minusMargin(p.softLimit);

  for (;;) {
    if (p.stop.WaitUntil(next)) {
      Must(p.fatal, p.log.LogInfo({"msg", "check size stop has been requested"}));
      return;
    }
    // Ticks missed while the machine was busy are dropped, not caught up.
    const auto now = Clock::now();
    next += p.tick;
    if (next <= now) next = now + p.tick;

    const int64_t size = p.buffer.Size();
    if (raised && size <= switchBackAt) {
      (void)p.log.LogInfo({"msg", "queue size limit switched back to config value " + std::to_string(p.softLimit)});
      raised = false;
      limit = p.softLimit;
    }
    if (size < limit) continue;

    Must(p.fatal, p.log.LogError({"msg", "local queue reached size limit: " + std::to_string(p.buffer.Size())}));
    p.sizeLimitReached.Raise();
    return;
  }
}

}  // namespace kestrel::watchdog
