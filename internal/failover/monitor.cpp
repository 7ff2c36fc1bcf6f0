// The failover monitor: the pass, the visit of each entry, the claim, the
// resume of interrupted files and the tidy-up.
#include "internal/failover/monitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/failover/linereader.h"
#include "kit/sys/errnotext.h"
#include "kit/sys/fd.h"
#include "kit/sys/files.h"
#include "kit/sys/path.h"

namespace kestrel::failover {
namespace {

// Claims give up after this many names found taken in a row.
constexpr int kClaimAttempts = 100;

}  // namespace

Monitor::Monitor(Env env, const metrics::FailoverMetrics& m) : env_(std::move(env)), metrics_(m) {}

void Monitor::FailoverMonitor(std::chrono::nanoseconds pause, const std::function<void()>& handOver) {
  must(env_.log.LogInfo({"msg", "starting failover monitor"}));
  for (;;) {
    ProcessFailoverFiles();
    if (env_.stop.WaitUntil(std::chrono::steady_clock::now() + pause)) break;
    must(env_.log.LogInfo({"msg", "checking for failover files from Vivedudizir"}));
  }
  must(env_.log.LogInfo({"msg", "failover monitor stop has been requested"}));
  handOver();
}

void Monitor::ProcessFailoverFiles() {
  metrics_.checks.Increment();
  root_ = env_.directory;
  const Error err = Walk(root_, [this](const std::string& path, const WalkEntry* entry, const Error& walkErr) {
    return visit(path, entry, walkErr);
  });
  if (err) {
    metrics_.checkErrors.Increment();
    must(env_.log.LogError({"msg", "found error", "error", err}));
  }
}

Result<Step> Monitor::visit(const std::string& path, const WalkEntry* entry, const Error& err) {
  if (env_.stop.Raised()) {
    must(env_.log.LogInfo({"msg", "Stopping fail directory walk..."}));
    return Step::kStop;
  }
  if (err) return Step::kSkipDir;
  if (path == root_) return Step::kGoOn;

  if (entry->isRegular && IsClaimedName(entry->name)) return resume(path);

  if (!entry->isDir || path.ends_with("parsing_error")) {
    must(env_.log.LogInfo({"msg", "found file or directory " + path + ", skipping..."}));
    if (entry->isRegular && IsProgressName(entry->name)) return dropOrphanRecord(path);
    return tidy(path, *entry, nullptr);
  }

  // A candidate directory.
  must(env_.log.LogInfo({"msg", "checking failed files inside " + entry->name}));
  const std::string failPath = sys::JoinPath(path, "fail.json");
  struct stat st {};
  if (::stat(failPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    must(env_.log.LogInfo({"msg", "fail.json not found in dir " + path}));
    return tidy(path, *entry, nullptr);
  }

  Result<std::string> claimed = claim(failPath, sys::ParentPath(path), entry->name);
  if (!claimed) return claimed.error();
  must(env_.log.LogInfo({"msg", "renamed " + failPath + " to " + *claimed + ". Starting to process..."}));
  Result<Replay> replayed = replay(*claimed, Progress{0, entry->name});
  if (!replayed) return replayed.error();
  if (*replayed == Replay::kStopped) return Step::kStop;
  return tidy(path, *entry, &*claimed);
}

int64_t Monitor::nextStamp() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  lastStamp_ = now > lastStamp_ ? now : lastStamp_ + 1;
  return lastStamp_;
}

Result<std::string> Monitor::claim(const std::string& failPath, const std::string& parent,
                                   const std::string& directory) {
  for (int attempt = 1;; ++attempt) {
    const std::string claimed = sys::JoinPath(parent, "processing-" + std::to_string(nextStamp()) + ".json");
    const std::string record = ProgressPathFor(claimed);
    // Durability order: the record exists before the claimed file, so a
    // claimed file always knows its directory's name. A crash between the
    // two leaves fail.json where it was and a record without its file,
    // which a later pass removes.
    Result<bool> created = CreateProgress(record, Progress{0, directory});
    if (!created) return Error::Wrap("can not rename " + failPath, created.error());
    int err = EEXIST;
    // Killed inside the rename's fallback (a link, then an unlink), both
    // names remain: the file is replayed again under its claimed name, sent
    // twice and never lost.
    if (*created) {
      err = sys::RenameNoReplace(failPath, claimed);
      if (err == 0) return claimed;
      (void)::unlink(record.c_str());
    }
    // A name already taken is never overwritten: the next number is tried.
    if (err != EEXIST || attempt == kClaimAttempts) {
      return Error::Wrap("can not rename " + failPath,
                         Error("rename " + failPath + " " + claimed + ": " + sys::ErrnoText(err)));
    }
  }
}

Result<Step> Monitor::resume(const std::string& claimed) {
  // Without a record (removed by hand, or a file claimed by an older
  // version) the file is replayed from its first line, and its unparsable
  // lines go to "processing-<n>-parsing_error.json".
  std::string_view stem = sys::BaseName(claimed);
  stem.remove_suffix(std::string_view(".json").size());
  Progress from{0, std::string(stem)};
  Result<std::optional<Progress>> record = ReadProgress(ProgressPathFor(claimed));
  if (!record) {
    must(env_.log.LogError({"msg", "can not read the progress of " + claimed + ", replaying it from its first line",
                            "error", record.error()}));
  } else if (*record) {
    from = std::move(**record);
  }
  must(env_.log.LogInfo({"msg", "resuming " + claimed + " from line " + std::to_string(from.lines)}));
  Result<Replay> replayed = replay(claimed, from);
  if (!replayed) return replayed.error();
  if (*replayed == Replay::kStopped) return Step::kStop;
  if (Error err = removeClaimed(claimed)) return err;
  return Step::kGoOn;
}

Result<Monitor::Replay> Monitor::replay(const std::string& claimed, const Progress& from) {
  sys::Fd file(::open(claimed.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Error::Wrap("can not open " + claimed, sys::PathError("open", claimed, errno));
  Result<Replay> replayed = replayLines(claimed, from, file.get());
  if (int err = file.Close()) {
    must(env_.log.LogError({"msg", "failed to close file", "error", sys::PathError("close", claimed, err)}));
  }
  return replayed;
}

Result<Monitor::Replay> Monitor::replayLines(const std::string& claimed, const Progress& from, int fd) {
  LineReader reader(fd);
  Progress progress = from;
  int64_t lineCount = 0;
  while (lineCount < from.lines) {
    const LineReader::Kind kind = reader.Skip();
    if (kind == LineReader::Kind::kEnd) break;
    if (kind == LineReader::Kind::kError) return Error::Wrap("can not read " + claimed, reader.error());
    ++lineCount;
  }

  const std::string record = ProgressPathFor(claimed);
  // Durability order: a batch is recorded as done only once every line of
  // it was sent, buffered or set aside (and the set-aside lines synced);
  // under a sync policy the buffered ones are flushed first, so that the
  // record (and the removal of the file after it) never runs ahead of the
  // buffer's copies.
  const FileInput in{claimed, progress.directory, reader, lineCount, [&](int64_t lines) {
                       progress.lines = lines;
                       if (Error err = env_.buffer.Sync()) {
                         return Error::Wrap("can not sync the buffer for " + claimed, err);
                       }
                       if (Error err = WriteProgress(record, progress)) {
                         return Error::Wrap("can not record the progress of " + claimed, err);
                       }
                       return Error();
                     }};
  if (Error err = ReplayBatches(env_, env_.replay, in)) return err;
  // Stopped: the file stays claimed with its record, for the next start.
  if (env_.stop.Raised()) return Replay::kStopped;
  must(env_.log.LogInfo({"msg", "Finished file " + claimed}));
  return Replay::kFinished;
}

Error Monitor::removeClaimed(const std::string& claimed) {
  if (::unlink(claimed.c_str()) != 0) {
    return Error::Wrap("could not remove " + claimed + " file", sys::PathError("remove", claimed, errno));
  }
  // The record goes after its file: a crash in between leaves a record
  // without its file, never a file without its record.
  const std::string record = ProgressPathFor(claimed);
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
    const Error err = sys::PathError("remove", record, errno);
    must(env_.log.LogError({"msg", "could not remove " + record + " path: " + err.Text()}));
  }
  return Error();
}

Result<Step> Monitor::dropOrphanRecord(const std::string& path) {
  // Records sort after their files, so a file still here was met by this
  // pass already and stays claimed: its record stays too.
  struct stat st {};
  if (::lstat(ClaimedPathFor(path).c_str(), &st) == 0) return Step::kGoOn;
  if (::unlink(path.c_str()) != 0) {
    const Error err = sys::PathError("remove", path, errno);
    must(env_.log.LogError({"msg", "could not remove " + path + " path: " + err.Text()}));
    return Step::kGoOn;
  }
  must(env_.log.LogInfo({"msg", "Removed path " + path}));
  return Step::kGoOn;
}

Result<Step> Monitor::tidy(const std::string& path, const WalkEntry& entry, const std::string* claimed) {
  // The parsing-error folder is left alone with all it holds.
  if (path.ends_with("parsing_error")) return entry.isDir ? Step::kSkipDir : Step::kGoOn;
  if (path.ends_with(".json")) return Step::kGoOn;
  if (claimed) {
    if (Error err = removeClaimed(*claimed)) return err;
  }
  const int rc = entry.isDir ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (rc != 0) {
    const Error err = sys::PathError("remove", path, errno);
    must(env_.log.LogError({"msg", "could not remove " + path + " path: " + err.Text()}));
    return Step::kGoOn;
  }
  must(env_.log.LogInfo({"msg", "Removed path " + path}));
  return Step::kGoOn;
}

}  // namespace kestrel::failover
