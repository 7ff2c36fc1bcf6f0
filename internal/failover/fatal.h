// What the failover loop does when it cannot go on safely. Its log records
// are part of its contract (operators act on them), so a record that cannot
// be written goes to the Fatal the loop was given: the process's fatal exit
// (sys::ExitOnFatal) in the service, a recorder in tests.
#pragma once

#include "kit/result/result.h"
#include "kit/sys/fatal.h"

namespace kestrel::loop {

using sys::Fatal;

// The outcome of writing a log record: a failure is fatal.
inline void Must(const Fatal& fatal, const Error& err) {
  if (err) fatal(err);
}

}  // namespace kestrel::loop
