// Exposition and process metrics, read from /proc at scrape time.
#include "kit/metrics/exposition.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "kit/metrics/metrix.h"
#include "kit/metrics/tasks.h"
#include "kit/sys/files.h"

namespace kestrel::metrics {
namespace {

// Produces the text of one scrape. Expose collects the registry, drops families without series,
// appends the process families and serializes the whole list. The process values are read afresh
// from /proc and the system limits on each call, so nothing is kept between scrapes. When
// /proc/self/stat cannot be parsed, the CPU, memory and start time families are left out, while
// the descriptor count is still reported.
prometheus::MetricFamily gaugeFamily(std::string name, std::string help, double v,
                                     prometheus::MetricType type = prometheus::MetricType::Gauge) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  // The value goes into the member that matches the type, because the serializer chooses which
  // member to print by the family's type.
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  f.metric.push_back(std::move(m));
  return f;
}

long countOpenFds() {
  Result<std::vector<std::string>> names = sys::ListDir("/proc/self/fd");
  if (!names) return 0;
  return static_cast<long>(names->size()) - 1;  // the descriptor of the listing itself
}

// Fields of /proc/self/stat after the command name: utime, stime (ticks),
// starttime (ticks since boot), vsize (bytes), rss (pages).
struct ProcStat {
  double utime = 0, stime = 0, starttime = 0, vsize = 0, rss = 0;
};

bool readProcStat(ProcStat& st) {
  std::ifstream in("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may itself contain blanks or a ')', so the last ')'
  // ends it: in "7 (a) b) S 1" the fields start at S.
  auto close = all.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(all.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  // f[0] is field 3 (state): field n is f[n - 3].
  if (f.size() < 22) return false;
  st.utime = std::stod(f[14 - 3]);
  st.stime = std::stod(f[15 - 3]);
  st.starttime = std::stod(f[22 - 3]);
  st.vsize = std::stod(f[23 - 3]);
  // Index 21 is the highest one read, hence the minimum of 22 fields above.
  st.rss = std::stod(f[24 - 3]);
  return true;
}

double bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    // A search limited to position 0 is a prefix test, and 6 is the length of "btime " with its
    // blank.
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

std::vector<prometheus::MetricFamily> processFamilies() {
  std::vector<prometheus::MetricFamily> out;
  ProcStat st;
  if (readProcStat(st)) {
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second give 3
    // seconds.
    out.push_back(gaugeFamily("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                              (st.utime + st.stime) / ticks, prometheus::MetricType::Counter));
    out.push_back(gaugeFamily("process_resident_memory_bytes", "Resident memory size in bytes.", st.rss * page));
    out.push_back(gaugeFamily("process_virtual_memory_bytes", "Virtual memory size in bytes.", st.vsize));
    // starttime counts from boot, so it is added to the boot time: 1700000000 plus 12345 ticks at
    // 100 per second gives 1700000123.45.
    out.push_back(gaugeFamily("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                              bootTime() + st.starttime / ticks));
  }
  out.push_back(
      gaugeFamily("process_open_fds", "Number of open file descriptors.", static_cast<double>(countOpenFds())));
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    out.push_back(
        gaugeFamily("process_max_fds", "Maximum number of open file descriptors.", static_cast<double>(lim.rlim_cur)));
  }
  return out;
}

}  // namespace

long CountLiveTasks() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // stol skips the whitespace after the colon, so "Threads:" followed by a tab and 12 gives 12.
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  // 0 means the count could not be read, as a running process has at least one thread; the sampler
  // raises it to 1.
  return 0;
}

std::string Expose() {
  auto families = DefaultRegistry()->Collect();
  // Without this, such a family would still print its HELP and TYPE lines with no sample below
  // them.
  families.erase(std::remove_if(families.begin(), families.end(),
                                [](const prometheus::MetricFamily& f) { return f.metric.empty(); }),
                 families.end());
  auto process = processFamilies();
  families.insert(families.end(), std::make_move_iterator(process.begin()), std::make_move_iterator(process.end()));
  std::ostringstream os;
  prometheus::TextSerializer{}.Serialize(os, families);
  return std::move(os).str();
}

}  // namespace kestrel::metrics
