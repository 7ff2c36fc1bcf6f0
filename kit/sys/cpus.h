// The CPUs this process may use: what a count of worker threads is sized
// by, so that `taskset`, a cpuset and a CPU quota are honoured rather than
// the machine's whole count.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace kestrel::sys {

// The CPUs of the process's affinity mask (sched_getaffinity: taskset and
// a cgroup's cpuset), lowered to a cgroup v2 CPU quota rounded up (the
// `cpu.max` of the process's own cgroup, a systemd unit's CPUQuota=);
// at least 1.
int UsableCpus();

// The CPUs of the calling thread's affinity mask, ascending (empty when the
// mask cannot be read).
std::vector<int> AffinityCpus();

// A cgroup v2 `cpu.max` text ("max 100000", "150000 100000"): the quota in
// whole CPUs rounded up, or nothing when there is no quota or the text is
// not one.
std::optional<int> QuotaCpus(std::string_view cpuMax);

}  // namespace kestrel::sys
