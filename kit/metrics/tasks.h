// The number of live threads of this process, as the kernel counts them.
#pragma once

namespace kestrel::metrics {

// Reads "Threads:" from /proc/self/status; 0 when it cannot be read.
long CountLiveTasks();

}  // namespace kestrel::metrics
