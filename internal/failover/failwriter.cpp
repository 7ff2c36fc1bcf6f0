// The parsing-error writer.
#include "internal/failover/failwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kit/sys/errnotext.h"
#include "kit/sys/files.h"
#include "kit/sys/path.h"

namespace kestrel::failover {

// Appends lines to a parsing-error file through a buffer and can cut them off again. NewFailWriter
// opens the file and notes its size; Write and WriteLong pass bytes to put, which fills the buffer
// and calls flushBuffer when it is full. Success from them may mean only that the line is
// buffered; Flush writes the rest and syncs. The first failure stays in failed_ and is returned by
// every later write or flush. Discard works by path, without a writer.
Result<std::unique_ptr<FailWriter>> FailWriter::NewFailWriter(std::string_view dirPath, std::string_view failoverRoot,
                                                              const logger::Logger& log, Fatal fatal) {
  const std::string_view name = sys::BaseName(dirPath);
  const std::string folder = sys::JoinPath(failoverRoot, "parsing_error");
  if (Error err = sys::MakeDirs(folder, 0777)) return Error::Wrap("could not create " + folder + " folder", err);
  std::string path = sys::JoinPath(folder, std::string(name) + "-parsing_error.json");
  sys::Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!file.valid()) {
    return Error::Wrap("could not create " + path + " file", sys::PathError("open", path, errno));
  }
  // The size is taken before this writer adds anything, so it is the point Discard can cut back
  // to.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return Error::Wrap("could not create " + path + " file", sys::PathError("stat", path, errno));
  }
  Must(fatal, log.LogInfo({"msg", "File " + path + " created"}));
  return std::make_unique<FailWriter>(Token{}, std::move(file), st.st_size, std::move(path), std::move(fatal));
}

// std::make_unique needs a public constructor; the private Token type marks it as meant for
// NewFailWriter.
FailWriter::FailWriter(Token, sys::Fd file, off_t startSize, std::string path, Fatal fatal)
    : file_(std::move(file)), startSize_(startSize), path_(std::move(path)), fatal_(std::move(fatal)) {
  buffer_.reserve(kBufferSize);
}

Error FailWriter::flushBuffer() {
  if (failed_) return failed_;
  // The buffer is emptied even when the write fails; failed_ keeps that loss from passing as
  // success later.
  if (int err = sys::WriteAll(file_.get(), buffer_)) failed_ = sys::PathError("write", path_, err);
  buffer_.clear();
  return failed_;
}

Error FailWriter::put(std::string_view bytes) {
  if (failed_) return failed_;
  while (!bytes.empty()) {
    if (buffer_.empty() && bytes.size() >= kBufferSize) {
      // Nothing buffered and at least a buffer's worth: straight to the file.
      if (int err = sys::WriteAll(file_.get(), bytes)) failed_ = sys::PathError("write", path_, err);
      return failed_;
    }
    // With 100 bytes buffered, a 5000-byte line first adds 3996, which fills and flushes the
    // buffer; the other 1004 stay buffered.
    const size_t n = std::min(kBufferSize - buffer_.size(), bytes.size());
    buffer_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (buffer_.size() == kBufferSize) {
      if (Error err = flushBuffer()) return err;
    }
  }
  return Error();
}

Error FailWriter::Write(std::string_view line, const logger::Logger& log) {
  Must(fatal_, log.LogInfo({"msg", "Writing " + std::string(line) + " into file"}));
  Error err;
  {
    sys::MutexLock lock(mu_);
    err = put(line);
    // The newline goes in under the same lock as its line, so no other line can slip between them.
    if (!err) err = put("\n");
  }
  if (err) Must(fatal_, log.LogError({"msg", "failed to write to failover backup file", "error", err}));
  return err;
}

Error FailWriter::WriteLong(std::string_view head, LineReader& reader, const logger::Logger& log) {
  Must(fatal_,
       log.LogInfo({"msg", "Writing a line longer than " + std::to_string(LineReader::kMaxLine) + " bytes into file"}));
  Error err;
  {
    // The whole line under one hold of the lock: no other line can land in
    // the middle of it.
    sys::MutexLock lock(mu_);
    err = put(head);
    std::string piece;
    bool last = false;
    while (!err && !last) {
      if (reader.Piece(&piece, &last) == LineReader::Kind::kError) {
        // The line cannot be copied whole: nothing may follow its part.
        failed_ = reader.error();
        err = failed_;
      } else {
        err = put(piece);
      }
    }
    if (!err) err = put("\n");
  }
  if (err) Must(fatal_, log.LogError({"msg", "failed to write to failover backup file", "error", err}));
  return err;
}

Error FailWriter::Flush(const logger::Logger& log) {
  Must(fatal_, log.LogInfo({"msg", "Flushing failover backup file"}));
  Error err;
  {
    sys::MutexLock lock(mu_);
    err = flushBuffer();
    if (!err && ::fdatasync(file_.get()) != 0) {
      // A later sync could succeed although this data was lost, so the failure is kept.
      failed_ = sys::PathError("sync", path_, errno);
      err = failed_;
    }
  }
  if (err) Must(fatal_, log.LogError({"msg", "failed to flush failover backup file", "error", err}));
  return err;
}

void FailWriter::Discard(const Start& from, const logger::Logger& log, const Fatal& fatal) {
  // Cutting at the first undone batch's start also drops what later batches appended: from 120
  // bytes grown to 200, it returns to 120. Lines still in an open writer's buffer are not
  // affected.
  if (::truncate(from.path.c_str(), from.size) != 0) {
    Must(fatal, log.LogError({"msg", "could not drop the lines of an unfinished batch from " + from.path, "error",
                              sys::PathError("truncate", from.path, errno)}));
  }
}

}  // namespace kestrel::failover
