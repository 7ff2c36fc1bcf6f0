// SyncOptions: how the buffer makes its appends durable, chosen once at
// start-up: no sync of its own (the page cache writes back), a flush on a
// period, or every append made durable before it is answered (with the
// front stored on the period).
#pragma once

#include <chrono>

#include "internal/buffer/buffer.h"

namespace kestrel::pagebuffer {

struct SyncOptions {
  buffer::SyncPolicy policy = buffer::SyncPolicy::kNone;
  std::chrono::nanoseconds interval = std::chrono::seconds(1);  // at least 1 ms
};

}  // namespace kestrel::pagebuffer
