// Outputs of the logger: where finished lines go.
//
// Every line is handed over in one Write call, which issues one write(2)
// (more only after a short write). Each output serialises its writes with
// its own lock, so lines of concurrent records never interleave.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kit/result/result.h"
#include "kit/sys/fd.h"
#include "kit/sys/mutex.h"

namespace kestrel::logger {

class Output {
 public:
  virtual ~Output() = default;
  virtual Error Write(std::string_view line) = 0;
};

// A descriptor the output does not own (standard output, a test's pipe).
class FdOutput final : public Output {
 public:
  FdOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Error Write(std::string_view line) override;

  // The process's one standard-output output, shared by every logger on it.
  static std::shared_ptr<FdOutput> Stdout();

 private:
  const int fd_;
  const std::string name_;
  sys::Mutex mu_;  // one line at a time
};

// A log file opened for appending that can be reopened at the same path
// (after a rotation renamed it). Writes and reopening hold one lock.
class FileOutput final : public Output {
 public:
  // Opens (creating with mode 0644) the file for appending.
  static Result<std::shared_ptr<FileOutput>> Open(const std::string& path);
  // `file` is open for appending on `path`.
  FileOutput(std::string path, sys::Fd file) : path_(std::move(path)), file_(std::move(file)) {}

  Error Write(std::string_view line) override;

  // Closes the file and opens the path again. On failure the output stays
  // closed, every write fails, and the reason goes to standard error.
  void Reopen();

  // Makes SIGHUP reopen this output for as long as it lives (see OnHangup).
  static void ReopenOnHangup(const std::shared_ptr<FileOutput>& output);

 private:
  const std::string path_;
  sys::Mutex mu_;
  sys::Fd file_ GUARDED_BY(mu_);  // none after a failed reopen
};

// Runs `action` on the reopen task at every SIGHUP until it returns false.
// The first registration (here or through ReopenOnHangup) installs the
// handler and starts the process's reopen task; from then on SIGHUP never
// ends the process.
void OnHangup(std::function<bool()> action);

// Go's %q of a text: double quotes, backslash escapes for the quote, the
// backslash and control characters, \x for bytes that are not valid UTF-8.
std::string QuoteText(std::string_view text);

}  // namespace kestrel::logger
