// The pieces both push handlers are made of.
#include "internal/service/transport.h"

#include <chrono>
#include <cstdio>
#include <limits>

#include "kit/json/text.h"

namespace kestrel::service {
namespace {

// Takes a push request from its raw body to a checked event, and writes the answer. The body is
// decoded into the thread's scratch when it is compressed, then parsed and checked; an error on
// the way becomes a Refusal, which pairs it with the reason it is counted under. Refuse ends a
// request that failed, AnswerStored one that was accepted, either at once or from the buffer's
// callback. Decoded bodies are views, so the scratch must not be trimmed or reused while one is
// still read.
constexpr const char* kJSON = "application/json; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
// What a thread keeps of a decompressed body from one request to the next.
constexpr size_t kKeptBodyBytes = 1 << 20;

// Holds the value within int64 nanoseconds, about 292 years either side of 1970, before the
// narrowing cast; a date further out is logged as the nearest bound.
std::chrono::system_clock::time_point clampedTime(__int128 ns) {
  constexpr __int128 kLo = std::numeric_limits<int64_t>::min();
  constexpr __int128 kHi = std::numeric_limits<int64_t>::max();
  const int64_t v = static_cast<int64_t>(ns < kLo ? kLo : ns > kHi ? kHi : ns);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(v)));
}

// Logs the warning for an event older than `age`. Computed in 128 bits: any
// 64-bit count of seconds is a valid date here.
void warnIfOld(const event::Event& event, std::string_view body, const logger::Logger& log,
               std::chrono::nanoseconds age) {
  const __int128 now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The cast comes before the multiplication: in 64 bits, seconds past the year 2262 would
  // overflow as nanoseconds.
  const __int128 eventNs = static_cast<__int128>(event.DateTime) * 1'000'000'000;
  // Strictly older: with an age of 60 s at exactly second 1000, an event of second 940 passes
  // silently and one of 939 is logged.
  if (!(eventNs < now - age.count())) return;
  // The record's text costs something: not for a level that drops it.
  if (!log.Enabled(logger::Level::kWarn)) return;
  // A record that cannot be written is only reported on standard output; the event is accepted all
  // the same.
  if (Error err = log.LogWarn({"msg", "detected payload with date older than " + logger::FormatDuration(age),
                               "timestamp", clampedTime(eventNs), "body", body})) {
    std::printf("Failed to log old event warning: %s\n", err.Text().c_str());
    std::fflush(stdout);
  }
}

}  // namespace

void Scratch::Trim() {
  // Swapping with an empty temporary releases the memory, which clear() would keep. A capacity of
  // exactly 1 MiB stays.
  if (decompressed.capacity() > kKeptBodyBytes) std::string().swap(decompressed);
  batch.Trim();
}

Scratch& ThreadScratch() {
  // Built on a thread's first call and shared by its later requests, so it needs no lock but must
  // not be handed to another thread.
  thread_local Scratch scratch;
  return scratch;
}

Result<std::string_view> DecodedBody(const Transport& t, const httpserver::Request& req, Scratch& scratch) {
  Result<compress::Coding> coding = compress::ParseCoding(req.header("Content-Encoding"));
  if (!coding) return coding.error();
  // No copy: the view is of the request's own body, and scratch.decompressed stays untouched.
  if (*coding == compress::Coding::kIdentity) return req.body;
  if (Error err = scratch.decoder.Decode(*coding, req.body, t.settings.maxBodyBytes, &scratch.decompressed)) {
    t.decompressionErrors.Increment();
    return err;
  }
  return std::string_view(scratch.decompressed);
}

Refusal DecodeChecked(const Transport& t, std::string_view json, event::Event* event) {
  // Keeps the decoder's text but sets the code to 400, so that Refuse answers with JSON and not
  // with a plain 500.
  if (Error err = event::DecodeEventInto(json, event)) return {Error(err.Text(), 400), Reject::kBadJSON};
  if (event->DateTime == 0) {
    std::string text = "detected payload with empty date and time, rejecting it\nraw body data: ";
    text.append(json);
    return {Error(std::move(text), 400), Reject::kEmptyDate};
  }
  // Runs after the date check, since a date of 0 would otherwise be logged as old before being
  // refused.
  warnIfOld(*event, json, t.log, t.settings.eventAge);
  return {};
}

Error CheckMethod(const httpserver::Request& req) {
  if (req.method != "POST") return Error("GET requests are not allowed", 400);
  return {};
}

Refusal BodyRefusal(Error err) {
  // The code is read before the move below empties err.
  const Reject reason = err.Code() == 413 ? Reject::kTooLarge : Reject::kContentEncoding;
  return {std::move(err), reason};
}

Refusal EncodeRefusal(Error err) {
  const Reject reason = err.Code() == 413 ? Reject::kTooLarge : Reject::kEncode;
  return {std::move(err), reason};
}

void Refuse(const Transport& t, const Refusal& refusal, httpserver::Response& resp) {
  if (t.rejects != nullptr) t.rejects->Count(refusal.reason);
  const Error& err = refusal.err;
  (void)t.errorSink.Log({"err", err});
  // Code 0 means the error names no status, as an encoding error may; it falls through to the
  // plain-text 500.
  if (err.Code() != 0) {
    const PayloadError payload(err, err.Code());
    resp.status = payload.StatusCode();
    resp.contentType = kJSON;
    resp.body = payload.MarshalJSON();
    return;
  }
  resp.status = 500;
  resp.contentType = kText;
  resp.body = err.Text();
}

buffer::Buffer* FlushWaitOf(buffer::Buffer& buffer) {
  return buffer.Policy() == buffer::SyncPolicy::kAlways ? &buffer : nullptr;
}

void AnswerStored(const Transport& t, const httpserver::Request& req, httpserver::Response& resp) {
  // Set before the callback is registered, because the callback only releases the answer and has
  // no access to resp.
  resp.status = 200;
  resp.contentType = kJSON;
  if (t.flushWait == nullptr) return;
  httpserver::Later& later = req.later();
  t.flushWait->WhenStored([&later](const Error& err) {
    if (err) return later.Abort("could not sync the local queue: " + err.Text());
    later.Answer();
  });
}

std::string PayloadError::MarshalJSON() const {
  std::string out = "{\"context\":";
  // The text can quote a raw body, with its quotes and line ends, so it must be escaped.
  json::AppendJSONString(&out, err_.Text());
  out += '}';
  return out;
}

}  // namespace kestrel::service
