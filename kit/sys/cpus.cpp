// UsableCpus: the affinity mask, then the cgroup's quota.
#include "kit/sys/cpus.h"

#include <sched.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace kestrel::sys {
namespace {

std::optional<long long> number(std::string_view text) {
  long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The process's cgroup v2 path ("0::/system.slice/kestreld.service").
std::optional<std::string> ownCgroup() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> QuotaCpus(std::string_view cpuMax) {
  while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' ')) cpuMax.remove_suffix(1);
  const auto blank = cpuMax.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const auto quota = number(cpuMax.substr(0, blank));
  const auto period = number(cpuMax.substr(blank + 1));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<int>((*quota + *period - 1) / *period);
}

std::vector<int> AffinityCpus() {
  // A mask sized for the kernel's CPU count: CPU_SETSIZE (1024) may be
  // too small on the largest machines, and then the call fails.
  for (int size = 1024; size <= 1 << 16; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) return {};
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    std::vector<int> cpus;
    const bool ok = ::sched_getaffinity(0, bytes, set) == 0;
    const int err = errno;
    if (ok) {
      for (int cpu = 0; cpu < size; ++cpu) {
        if (CPU_ISSET_S(cpu, bytes, set)) cpus.push_back(cpu);
      }
    }
    CPU_FREE(set);
    if (ok) return cpus;
    if (err != EINVAL) return {};
  }
  return {};
}

int UsableCpus() {
  int cpus = static_cast<int>(AffinityCpus().size());
  // The quota of the process's own cgroup; one set higher up the tree is
  // not looked for (a unit's CPUQuota= is its own).
  if (const auto path = ownCgroup()) {
    std::ifstream in("/sys/fs/cgroup" + *path + "/cpu.max");
    std::stringstream text;
    text << in.rdbuf();
    if (const auto quota = QuotaCpus(text.str()); quota && *quota < cpus) cpus = *quota;
  }
  return cpus < 1 ? 1 : cpus;
}

}  // namespace kestrel::sys
