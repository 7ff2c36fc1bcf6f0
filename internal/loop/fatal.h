// Fatal: what the failover loop does when it cannot go on safely. Its log
// records are part of its contract (operators act on them), so a record that
// cannot be written stops the process: the error's text on standard error
// and exit status 2. Tests put a recorder in its place.
#pragma once

#include <functional>

#include "kit/result/result.h"

namespace kestrel::loop {

using Fatal = std::function<void(const Error&)>;

// Writes the error's text to standard error and ends the process with
// status 2, without running any shutdown step.
Fatal ExitFatal();

// The outcome of writing a log record: a failure is fatal.
inline void Must(const Fatal& fatal, const Error& err) {
  if (err) fatal(err);
}

}  // namespace kestrel::loop
