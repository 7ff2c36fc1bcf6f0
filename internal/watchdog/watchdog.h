// The size watchdog: keeps the buffer from filling the disk. Once a
// tick it compares the buffer's size with the configured soft limit and,
// when the size reaches it, logs an error and
// raises sizeLimitReached, which starts the same orderly shutdown as SIGTERM.
//
// A buffer that starts at or above the limit is given room: the effective
// limit is raised to the start size + kLimitMargin until the buffer has
// drained to the configured limit - kLimitMargin, and then goes back to the
// configured value for good. So an absent limit (0) stops the service once
// the buffer has grown by kLimitMargin items over its start size.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/buffer/buffer.h"
#include "internal/coord/coord.h"
#include "kit/logger/logger.h"
#include "kit/sys/fatal.h"

namespace kestrel::watchdog {

using sys::Fatal;
using sys::Must;

inline constexpr int64_t kLimitMargin = 1000;

struct WatchdogDeps {
  buffer::Buffer& buffer;  // only Size is used
  int64_t startSize;
  int64_t softLimit;
  logger::Logger log;  // the service's logger
  const coord::OneShot& stop;
  coord::OneShot& sizeLimitReached;
  std::chrono::nanoseconds tick;
  Fatal fatal;
};

// The watchdog task's body. Returns after a stop request (without raising
// sizeLimitReached) or once it has raised sizeLimitReached.
void CheckSize(const WatchdogDeps& p);

}  // namespace kestrel::watchdog
