// LoggingMiddleware: the debug record of every send call.
#include "internal/sender/logging_middleware.h"

#include <chrono>
#include <exception>
#include <string>

namespace kestrel::sender {
namespace {

// The record, its clock reads and the event's text form cost something only
// when debug records are written: below that level a call costs one level
// check.
void writeRecord(const logger::Logger& log, const event::Event& event, const Error& err,
                 std::chrono::steady_clock::time_point start) {
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string input = event.String();
  if (Error w = log.LogDebug({"method", "send", "input", input, "err", err, "took",
                              std::chrono::duration_cast<std::chrono::nanoseconds>(took)})) {
    throw Abort(w.Text());
  }
}

void writeBatchRecord(const logger::Logger& log, const EncodedBatch& batch,
                      std::chrono::steady_clock::time_point start) {
  const auto took = std::chrono::steady_clock::now() - start;
  if (Error w = log.LogDebug({"method", "send_batch", "events", batch.Count(), "took",
                              std::chrono::duration_cast<std::chrono::nanoseconds>(took)})) {
    throw Abort(w.Text());
  }
}

}  // namespace

void LoggingMiddleware::SendBatch(const EncodedBatch& batch) const {
  // Tested before the clock is read and the try is entered; with debug off the inner call's
  // outcome passes through untouched.
  if (!logger_.Enabled(logger::Level::kDebug)) return next_.SendBatch(batch);
  const auto start = std::chrono::steady_clock::now();
  try {
    next_.SendBatch(batch);
  } catch (...) {
    writeBatchRecord(logger_, batch, start);
    // Rethrows the same exception object, so the caller sees the type the inner call threw.
    throw;
  }
  // Kept outside the try: inside it, an Abort from a failed write would land in the catch above
  // and the record would be attempted twice.
  writeBatchRecord(logger_, batch, start);
}

Error LoggingMiddleware::Send(const event::Event& event) const {
  if (!logger_.Enabled(logger::Level::kDebug)) return next_.Send(event);
  const auto start = std::chrono::steady_clock::now();
  Error err;
  try {
    err = next_.Send(event);
  } catch (...) {
    writeRecord(logger_, event, Error(), start);
    throw;
  }
  writeRecord(logger_, event, err, start);
  return err;
}

}  // namespace kestrel::sender
