// What the failover loop does when it cannot go on safely. Its log records
// are part of its contract (operators act on them), so a record that cannot
// be written goes to the Fatal the loop was given: the process's fatal exit
// (sys::ExitOnFatal) in the service, a recorder in tests.
#pragma once

#include "kit/result/result.h"
#include "kit/sys/fatal.h"

namespace kestrel::failover {

using sys::Fatal;
using sys::Must;

}  // namespace kestrel::failover
