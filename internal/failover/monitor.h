// The failover monitor: an upstream service leaves the events it failed to
// deliver in files named fail.json, one per directory below
// the failover directory (Env::directory), one JSON event per line. Every pass the monitor walks
// that tree, claims each fail.json by renaming it to
// "processing-<nanoseconds>.json" in the parent directory, replays it in
// batches and removes it with its emptied directory. Along the way it tidies
// the tree: files whose names do not end in ".json" and empty directories
// are removed. The root is never touched; the folder "parsing_error" (and
// any directory whose path ends so) is left alone with all it holds.
//
// A claimed file that a stop, a crash or a failure interrupted keeps its
// progress record (progress.h) and is resumed, from its first line not
// recorded as handled, by the next pass that meets it; a pass runs at
// start-up, so a restart resumes it at once. Replay is at-least-once.
//
// Passes run one after the other on the monitor's thread, 120 s apart
// counted from the end of a pass. A stop is noticed between passes, at
// every visited entry, after the batches of a file and by the batch reader
// before every line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/failover/batch.h"
#include "internal/failover/progress.h"
#include "internal/failover/walk.h"
#include "internal/metrics/handles.h"

namespace kestrel::failover {

class Monitor {
 public:
  // The counters may be null (a metrics configuration without them).
  Monitor(Env env, const metrics::FailoverMetrics& m);

  // The monitor task's body: passes until `stop`, then `handOver`, which
  // waits until the shutdown takes the monitor's notification.
  void FailoverMonitor(std::chrono::nanoseconds pause, const std::function<void()>& handOver);

  // One pass: "failover_checks" + 1; a pass that ends with an error adds 1
  // to "failover_check_errors" and logs "found error".
  void ProcessFailoverFiles();

 private:
  enum class Replay { kFinished, kStopped };

  Result<Step> visit(const std::string& path, const WalkEntry* entry, const Error& err);
  Result<std::string> claim(const std::string& failPath, const std::string& parent, const std::string& directory);
  Result<Step> resume(const std::string& claimed);
  Result<Replay> replay(const std::string& claimed, const Progress& from);
  Result<Replay> replayLines(const std::string& claimed, const Progress& from, int fd);
  Result<Step> tidy(const std::string& path, const WalkEntry& entry, const std::string* claimed);
  Error removeClaimed(const std::string& claimed);
  Result<Step> dropOrphanRecord(const std::string& path);
  int64_t nextStamp();
  void must(const Error& err) const { Must(env_.fatal, err); }

  Env env_;
  std::string root_;  // Env::directory, taken at the start of each pass
  const metrics::FailoverMetrics metrics_;
  int64_t lastStamp_ = 0;
};

}  // namespace kestrel::failover
