// FailWriter: sets aside the lines of a failover file that cannot be
// replayed (they do not decode as events, are too long, or cannot be
// encoded) in the parsing-error file "<name>-parsing_error.json", where
// <name> is the own name of the failover directory that held the file, in
// the folder "parsing_error" under the failover directory. Each line is written
// exactly as it was read, without its end, followed by "\n"; nothing else
// goes into the file. The monitor never replays or tidies that folder.
//
// One writer belongs to one batch and owns the open file (appending); the
// batch's reader writes through it and flushes and closes it when it leaves
// the batch, before the next batch sets any line aside, so the batches'
// lines follow each other in the file. `mu_` guards the buffer and the
// file all the same.
//
// Durability order: lines pass through a 4096-byte buffer; Flush writes the
// rest out and syncs the file, and the batch's progress is recorded only
// after Flush succeeded, so a line counted as handled is on disk. When
// batches could not handle all their lines, Discard cuts the file back to
// where the first of them began (From): their lines are written again, once,
// when the file is resumed from its last recorded line. After a failed write
// every later write fails too, so no line follows a line that was cut.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/failover/fatal.h"
#include "internal/failover/linereader.h"
#include "kit/logger/logger.h"
#include "kit/result/result.h"
#include "kit/sys/fd.h"
#include "kit/sys/mutex.h"

namespace kestrel::failover {

class FailWriter {
  struct Token {};

 public:
  static constexpr size_t kBufferSize = 4096;

  // Opens (creating what is missing) the parsing-error file for the
  // directory `dirPath` (only its last path element is used), in the folder
  // "parsing_error" under `failoverRoot`. Errors: "could
  // not create <folder> folder: ..." and "could not create <file> file: ...".
  static Result<std::unique_ptr<FailWriter>> NewFailWriter(std::string_view dirPath, std::string_view failoverRoot,
                                                           const logger::Logger& log, Fatal fatal = sys::ExitOnFatal);

  // Sets one line aside. A failure is logged ("failed to write to failover
  // backup file") and returned.
  Error Write(std::string_view line, const logger::Logger& log);
  // Sets aside a line longer than LineReader::kMaxLine: `head`, then the
  // rest of that line as `reader` gives it, without holding it whole.
  Error WriteLong(std::string_view head, LineReader& reader, const logger::Logger& log);
  // Writes out what is buffered and syncs the file.
  Error Flush(const logger::Logger& log);

  // Where this writer's lines begin: the file and its size when the writer
  // opened it.
  struct Start {
    std::string path;
    off_t size = 0;
  };
  Start From() const { return {path_, startSize_}; }
  // Drops every line set aside from `from` on, by this writer and any opened
  // after it (see above). A failure is logged.
  static void Discard(const Start& from, const logger::Logger& log, const Fatal& fatal);

  const std::string& Path() const { return path_; }

  FailWriter(Token, sys::Fd file, off_t startSize, std::string path, Fatal fatal);

 private:
  Error put(std::string_view bytes) REQUIRES(mu_);
  Error flushBuffer() REQUIRES(mu_);

  sys::Mutex mu_;
  std::string buffer_ GUARDED_BY(mu_);  // at most kBufferSize bytes
  sys::Fd file_ GUARDED_BY(mu_);
  const off_t startSize_;
  const std::string path_;
  const Fatal fatal_;
  Error failed_ GUARDED_BY(mu_);  // sticky
};

}  // namespace kestrel::failover
