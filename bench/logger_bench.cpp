// Logger throughput: a typical five-pair record written to a log file, the
// same record dropped below the configured level, and the baseline of one
// raw write(2) of a preformatted line of the same length to the same kind
// of file.
//
// The files live in $KESTREL_BENCH_DIR (default /tmp) and are truncated
// every so often so that a long run does not fill the disk.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kit/logger/logger.h"

namespace {

using namespace std::chrono_literals;
using kestrel::logger::Logger;

constexpr int64_t kTruncateEvery = 100000;

std::string benchPath(const std::string& name) {
  const char* dir = std::getenv("KESTREL_BENCH_DIR");
  return std::string(dir ? dir : "/tmp") + "/kestrel-logger-bench-" + name + "-" + std::to_string(::getpid()) + ".log";
}

Logger fileLogger(const std::string& path) {
  auto log = Logger::New({.maxLevel = kestrel::logger::Level::kInfo, .toFile = true, .file = path});
  if (!log) std::abort();
  return *log;
}

// The record the producer writes for a delivered event: five pairs.
kestrel::Error typicalRecord(const Logger& log, int64_t offset, bool debug) {
  if (debug) {
    return log.LogDebug({"msg", "Message delivered.", "topic", "web-events", "partition", 3, "offset", offset, "took",
                         std::chrono::nanoseconds(1532us)});
  }
  return log.LogInfo({"msg", "Message delivered.", "topic", "web-events", "partition", 3, "offset", offset, "took",
                      std::chrono::nanoseconds(1532us)});
}

// One log file and logger shared by every thread, as the service shares one.
const std::string& recordPath() {
  static const std::string path = benchPath("record");
  return path;
}
const Logger& sharedLogger() {
  static const Logger log = fileLogger(recordPath());
  return log;
}

void BM_LoggerRecordToFile(benchmark::State& state) {
  const std::string& path = recordPath();
  const Logger& log = sharedLogger();
  int64_t n = 0;
  for (auto _ : state) {
    if (typicalRecord(log, 1000000 + n, false)) state.SkipWithError("write failed");
    if (++n % kTruncateEvery == 0) {
      state.PauseTiming();
      ::truncate(path.c_str(), 0);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerRecordToFile);
BENCHMARK(BM_LoggerRecordToFile)->Threads(2);

void BM_LoggerRecordDroppedBelowLevel(benchmark::State& state) {
  const std::string path = benchPath("dropped");
  Logger log = fileLogger(path);
  int64_t n = 0;
  for (auto _ : state) {
    if (typicalRecord(log, 1000000 + n++, true)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove(path);
}
BENCHMARK(BM_LoggerRecordDroppedBelowLevel);

// A line as long as the logger writes for the typical record.
std::string sampleLine() {
  const std::string sample = benchPath("sample");
  std::string line;
  {
    Logger log = fileLogger(sample);
    (void)typicalRecord(log, 1000000, false);  // a failed sample shows as an empty line
  }
  std::ifstream in(sample);
  std::getline(in, line);
  std::filesystem::remove(sample);
  return line + "\n";
}

// Baseline: what the output alone costs, one write(2) of an equally long
// line to one shared O_APPEND file, without any lock of ours.
void BM_BaselineRawWrite(benchmark::State& state) {
  static const std::string line = sampleLine();
  static const std::string path = benchPath("raw");
  static const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  int64_t n = 0;
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("write failed");
    }
    if (++n % kTruncateEvery == 0) {
      state.PauseTiming();
      ::ftruncate(fd, 0);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(line.size()) + " bytes per line");
}
BENCHMARK(BM_BaselineRawWrite);
BENCHMARK(BM_BaselineRawWrite)->Threads(2);

}  // namespace

// Removes the shared files when the run ends.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(recordPath());
  std::filesystem::remove(benchPath("raw"));
  return 0;
}
