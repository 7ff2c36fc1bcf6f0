// The "/push" transport and the "/buffer" handler.
#include "internal/service/service.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>

#include "kit/json/text.h"

namespace kestrel::service {
namespace {

constexpr const char* kJSON = "application/json; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr std::string_view kSent = "message was sent successfully";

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
  const __int128 now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const __int128 eventNs = static_cast<__int128>(event.DateTime) * 1'000'000'000;
  if (!(eventNs < now - age.count())) return;
  if (Error err = log.LogWarn({"msg", "detected payload with date older than " + logger::FormatDuration(age),
                               "timestamp", clampedTime(eventNs), "body", body})) {
    std::printf("Failed to log old event warning: %s\n", err.Text().c_str());
    std::fflush(stdout);
  }
}

// {"context":"<text>"}, the body of every JSON answer of "/push": compact,
// no line end.
std::string contextJSON(std::string_view text) {
  std::string out = "{\"context\":";
  json::AppendJSONString(&out, text);
  out += '}';
  return out;
}

void encodeError(const PayloadError& err, httpserver::Response& resp) {
  resp.status = err.StatusCode();
  resp.contentType = kJSON;
  resp.body = err.MarshalJSON();
}

// A send-path error with a status of its own is a client error and answered
// like the decoder's; any other is a 500 with the text.
void encodeError(const Error& err, httpserver::Response& resp) {
  if (err.Code() != 0) return encodeError(PayloadError(err, err.Code()), resp);
  resp.status = 500;
  resp.contentType = kText;
  resp.body = err.Text();
}

}  // namespace

std::string PayloadError::MarshalJSON() const { return contextJSON(err_.Text()); }

namespace {

// Decodes the request into *event (reused by the caller), with the age read
// beforehand; nothing on a refusal.
std::optional<PayloadError> decodeInto(const httpserver::Request& req, const logger::Logger& log,
                                       std::chrono::nanoseconds age, event::Event* event) {
  if (req.method != "POST") return PayloadError(Error("GET requests are not allowed"));
  if (Error err = event::DecodeEventInto(req.body, event)) return PayloadError(std::move(err));
  if (event->DateTime == 0) {
    std::string text = "detected payload with empty date and time, rejecting it\nraw body data: ";
    text.append(req.body);
    return PayloadError(Error(std::move(text)));
  }
  warnIfOld(*event, req.body, log, age);
  return std::nullopt;
}

// The answer to every accepted event, built once.
const std::string& successBody() {
  static const std::string body = contextJSON(kSent) + '\n';
  return body;
}

}  // namespace

// The event goes to the sender as it is: the sender stack only reads it.
Error SendEndpoint::Send(const event::Event& event) const {
  if (Error err = sender_.Send(&event)) return Error::Wrap("could not send message to Local Queue", err);
  return {};
}

SendEndpoint MakeSendEndpoint(const sender::LocalQueueSender& sender) { return SendEndpoint(sender); }

// The settings are read here, once: they never change after loading. Each
// I/O thread decodes into an Event of its own, whose strings keep their
// capacity from request to request.
httpserver::Handler MakePushHandler(SendEndpoint endpoint, logger::Logger log, config::Settings settings,
                                    logger::Logger errorSink) {
  const std::chrono::nanoseconds age = settings.GetDuration("general.event_age_warning");
  return [endpoint, log = std::move(log), age, errorSink = std::move(errorSink)](
             const httpserver::Request& req, httpserver::Response& resp) {
    thread_local event::Event event;
    if (auto refused = decodeInto(req, log, age, &event)) {
      (void)errorSink.Log({"err", refused->Text()});
      return encodeError(*refused, resp);
    }
    if (Error err = endpoint.Send(event)) {
      (void)errorSink.Log({"err", err});
      return encodeError(err, resp);
    }
    resp.status = 200;
    resp.contentType = kJSON;
    resp.body = successBody();
  };
}

httpserver::Handler MakeBufferHandler(const queue::Queue& queue) {
  return [&queue](const httpserver::Request&, httpserver::Response& resp) {
    resp.body = "{\"size\": " + std::to_string(queue.Size()) + "}";
  };
}

}  // namespace kestrel::service
