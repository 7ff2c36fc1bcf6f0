// Logger: construction from its options and the level operations.

#include "kit/logger/logger.h"

#include <unistd.h>

#include <ctime>

#include "kit/logger/encoder.h"
#include "kit/logger/output.h"
#include "kit/logger/sink.h"

namespace kestrel::logger {

namespace {

// Sets the bit of the given level and of each more severe one: kInfo is 2, so (2 << 2) - 1 = 7
// keeps bits 0 to 2, while kError gives 1 and kDebug 15.
constexpr uint8_t bitsUpTo(Level level) { return static_cast<uint8_t>((2u << static_cast<unsigned>(level)) - 1); }

// The level operations pass the address of these constants, which lets Log pass nullptr for a
// record without a level.
constexpr Level kError = Level::kError;
constexpr Level kWarn = Level::kWarn;
constexpr Level kInfo = Level::kInfo;
constexpr Level kDebug = Level::kDebug;

}  // namespace

Result<Logger> Logger::New(const Options& options) {
  const uint8_t levels = bitsUpTo(options.maxLevel);
  if (options.toFile) {
    Result<std::shared_ptr<FileOutput>> file = FileOutput::Open(options.file);
    // Leaves before any sink or hangup callback is set up, so a failed open registers nothing.
    if (!file) return file.error();
    FileOutput::ReopenOnHangup(*file);
    return Logger(std::make_shared<const Sink>(*file, levels));
  }
  auto sink = std::make_shared<const Sink>(FdOutput::Stdout(), levels);
  // SIGHUP's default action would end the process, and service managers
  // send it on reload and log rotation: with no file to reopen, it is only
  // noted, for as long as this logger lives.
  OnHangup([weak = std::weak_ptr<const Sink>(sink)] {
    // The weak pointer keeps the registration from holding the sink alive; the lock holds it just
    // for this one record.
    auto live = weak.lock();
    if (!live) return false;
    (void)Logger(live).LogInfo({"msg", "SIGHUP ignored: the log goes to standard output, nothing to reopen"});
    return true;
  });
  // The move must follow the weak pointer's capture above, which needs sink still set.
  return Logger(std::move(sink));
}

Logger Logger::ToFd(int fd, Level maxLevel) {
  // The name shows up in write errors, as in "write fd -1: ...". Unlike New, no hangup callback is
  // registered here.
  auto output = std::make_shared<FdOutput>(fd, "fd " + std::to_string(fd));
  return Logger(std::make_shared<const Sink>(std::move(output), bitsUpTo(maxLevel)));
}

Error Logger::LogError(KeyValues kv, Caller at) const { return sink_->Write(&kError, kv, at); }

Error Logger::LogWarn(KeyValues kv, Caller at) const { return sink_->Write(&kWarn, kv, at); }

Error Logger::LogInfo(KeyValues kv, Caller at) const { return sink_->Write(&kInfo, kv, at); }

Error Logger::LogDebug(KeyValues kv, Caller at) const { return sink_->Write(&kDebug, kv, at); }

Error Logger::Log(KeyValues kv, Caller at) const { return sink_->Write(nullptr, kv, at); }

Logger Logger::With(KeyValues kv) const { return Logger(sink_->WithTrailing(kv)); }

Logger Logger::WithLeading(KeyValues kv) const { return Logger(sink_->WithLeading(kv)); }

bool Logger::Enabled(Level level) const { return sink_->Enabled(level); }

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string out;
  logfmt::AppendDuration(&out, d.count());
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  std::string out;
  // The clock's tick differs between standard libraries, so the count is brought to nanoseconds
  // first.
  logfmt::AppendTime(&out, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  return out;
}

}  // namespace kestrel::logger
