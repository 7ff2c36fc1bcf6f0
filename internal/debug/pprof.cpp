// The "/debug/pprof/" handlers; formats are described in pprof.h.
#include "internal/debug/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kit/sys/fd.h"
#include "kit/sys/files.h"

namespace kestrel::debug {
namespace {

using httpserver::Request;
using httpserver::Response;

constexpr double kDefaultProfileSeconds = 30;
constexpr double kMaxProfileSeconds = 3600;
constexpr double kDefaultTraceSeconds = 1;
constexpr double kMaxTraceSeconds = 60;
constexpr auto kTraceInterval = std::chrono::milliseconds(10);

bool readFile(const char* path, std::string& out) {
  const sys::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  return fd.valid() && sys::ReadAll(fd.get(), &out) == 0;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX and '+' of a query component.
std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of `key` in a query, decoded; nullopt when absent.
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (queryUnescape(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : queryUnescape(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// Reads `?seconds=` into `seconds`; on a bad value fills a 400 answer and
// returns false. An absent or empty value means `fallback`.
bool parseSeconds(const Request& req, Response& resp, double fallback, double max, double& seconds) {
  auto text = queryValue(req.query, "seconds");
  if (!text || text->empty()) {
    seconds = fallback;
    return true;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec == std::errc() && end == text->data() + text->size() && std::isfinite(v) && v > 0 && v <= max) {
    seconds = v;
    return true;
  }
  char limit[32];
  std::snprintf(limit, sizeof limit, "%g", max);
  resp.status = 400;
  resp.body = "invalid seconds parameter \"" + *text + "\": want a positive number of seconds, at most " + limit + "\n";
  return false;
}

void cmdline(const Request&, Response& resp) {
  std::string args;
  if (!readFile("/proc/self/cmdline", args)) {
    resp.status = 500;
    resp.body = "could not read /proc/self/cmdline\n";
    return;
  }
  if (!args.empty() && args.back() == '\0') args.pop_back();
  resp.body = std::move(args);
  resp.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

// Set while a profile or a trace runs, whichever listener asked for it:
// the CPU profiler is one per process, and each run holds a thread for its
// whole span.
std::atomic<bool> running{false};

// The admission of the profile and trace routes, on the I/O thread: a bad
// span gets its 400 and a request made while another runs its 503 here,
// before any thread is taken. The ticket clears `running` when the admitted
// run ends.
httpserver::Admission oneAtATime(double fallback, double max) {
  return [fallback, max](const Request& req, Response& resp) -> std::shared_ptr<void> {
    double seconds = 0;
    if (!parseSeconds(req, resp, fallback, max, seconds)) return nullptr;
    if (running.exchange(true)) {
      resp.status = 503;
      resp.contentType = "application/json";
      resp.body = R"({"context":"a profile or a trace is already running; try again once it has ended"})";
      return nullptr;
    }
    return std::shared_ptr<void>(&running, [](void*) { running.store(false); });
  };
}

void profile(const Request& req, Response& resp) {
  double seconds = 0;
  if (!parseSeconds(req, resp, kDefaultProfileSeconds, kMaxProfileSeconds, seconds)) return;

  std::error_code dirError;
  std::string path = (std::filesystem::temp_directory_path(dirError) / "kestrel-cpu-XXXXXX").string();
  if (dirError) path = "/tmp/kestrel-cpu-XXXXXX";
  const sys::Fd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    resp.status = 500;
    resp.body = "Could not enable CPU profiling: cannot create a temporary file\n";
    return;
  }
  // The profiler writes the file by name; we read it back through our own
  // descriptor, so the name can go at once.
  struct Unlink {
    const std::string& path;
    ~Unlink() { ::unlink(path.c_str()); }
  } unlinkFile{path};

  if (!ProfilerStart(path.c_str())) {
    resp.status = 500;
    resp.body = "Could not enable CPU profiling: the profiler did not start\n";
    return;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  ProfilerStop();

  std::string data;
  if (::lseek(fd.get(), 0, SEEK_SET) != 0 || sys::ReadAll(fd.get(), &data) != 0) {
    resp.status = 500;
    resp.body = "Could not read the CPU profile\n";
    return;
  }
  resp.contentType = "application/octet-stream";
  resp.headers.emplace_back("Content-Disposition", "attachment; filename=\"profile\"");
  resp.headers.emplace_back("X-Content-Type-Options", "nosniff");
  resp.body = std::move(data);
}

std::string symbolName(std::uintptr_t addr) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) {
    return "??";
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return info.dli_sname;
  std::string name(demangled);
  std::free(demangled);
  return name;
}

void symbol(const Request& req, Response& resp) {
  resp.headers.emplace_back("X-Content-Type-Options", "nosniff");
  resp.body = "num_symbols: 1\n";
  std::string_view input = req.method == "POST" ? req.body : req.query;
  while (!input.empty()) {
    auto plus = input.find('+');
    std::string_view word = input.substr(0, plus);
    input = plus == std::string_view::npos ? std::string_view() : input.substr(plus + 1);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.front()))) word.remove_prefix(1);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) word.remove_prefix(2);
    std::uintptr_t addr = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), addr, 16);
    if (word.empty() || ec != std::errc() || end != word.data() + word.size() || addr == 0) continue;
    char hex[2 + 2 * sizeof addr + 1];
    std::snprintf(hex, sizeof hex, "0x%jx", static_cast<std::uintmax_t>(addr));
    resp.body.append(hex).append(" ").append(symbolName(addr)).append("\n");
  }
}

// Appends one line per thread: "<elapsed_us> <tid> <state> <utime> <stime> <name>".
void sampleThreads(std::int64_t elapsedMicros, std::string& out) {
  Result<std::vector<std::string>> tids = sys::ListDir("/proc/self/task");
  if (!tids) return;
  std::string stat;
  std::string path;
  for (const std::string& tid : *tids) {
    if (tid[0] < '0' || tid[0] > '9') continue;
    path.assign("/proc/self/task/").append(tid).append("/stat");
    stat.clear();
    if (!readFile(path.c_str(), stat)) continue;  // the thread ended meanwhile
    // "tid (name) state ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime ...": the name may hold blanks and
    // parentheses, so fields are counted from the last ')'.
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string_view name(stat.data() + open + 1, close - open - 1);
    std::string_view rest(stat.data() + close + 1);
    std::string_view fields[13];
    std::size_t n = 0;
    while (n < 13 && !rest.empty()) {
      auto start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      auto end = rest.find(' ');
      fields[n++] = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (n < 13) continue;
    // fields[0] is the state, fields[11] utime, fields[12] stime.
    out.append(std::to_string(elapsedMicros)).append(" ").append(tid).append(" ");
    out.append(fields[0]).append(" ").append(fields[11]).append(" ").append(fields[12]);
    out.append(" ").append(name).append("\n");
  }
}

void trace(const Request& req, Response& resp) {
  double seconds = 0;
  if (!parseSeconds(req, resp, kDefaultTraceSeconds, kMaxTraceSeconds, seconds)) return;
  const auto start = std::chrono::steady_clock::now();
  const auto end =
      start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  const auto wall =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string out = "# kestreld trace v1\n# start_unix_ns " + std::to_string(wall.count()) + " interval_us " +
                    std::to_string(std::chrono::microseconds(kTraceInterval).count()) + " clock_ticks_per_second " +
                    std::to_string(::sysconf(_SC_CLK_TCK)) + "\n# elapsed_us tid state utime_ticks stime_ticks name\n";
  for (auto next = start; next < end; next += kTraceInterval) {
    std::this_thread::sleep_until(next);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    sampleThreads(elapsed.count(), out);
  }
  resp.headers.emplace_back("Content-Disposition", "attachment; filename=\"trace\"");
  resp.headers.emplace_back("X-Content-Type-Options", "nosniff");
  resp.body = std::move(out);
}

}  // namespace

void RegisterPprof(httpserver::Router& router) {
  router.Handle("/debug/pprof/cmdline", cmdline);
  router.Handle("/debug/pprof/profile", profile, /*blocking=*/true,
                oneAtATime(kDefaultProfileSeconds, kMaxProfileSeconds));
  router.Handle("/debug/pprof/symbol", symbol);
  router.Handle("/debug/pprof/trace", trace, /*blocking=*/true, oneAtATime(kDefaultTraceSeconds, kMaxTraceSeconds));
}

}  // namespace kestrel::debug
