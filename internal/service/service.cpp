// The "/push" transport and the "/buffer" handler.
#include "internal/service/service.h"

#include <chrono>
#include <cstdio>
#include <limits>

#include "kit/avro-quenda/json-text.h"

namespace kestrel::service {
namespace {

constexpr const char* kJSON = "application/json; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";

std::chrono::system_clock::time_point clampedTime(__int128 ns) {
  constexpr __int128 lo = std::numeric_limits<int64_t>::min();
  constexpr __int128 hi = std::numeric_limits<int64_t>::max();
  const int64_t v = static_cast<int64_t>(ns < lo ? lo : ns > hi ? hi : ns);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(v)));
}

// Logs the warning for an event older than the configured age. Computed in
// 128 bits: any 64-bit count of seconds is a valid date here.
void warnIfOld(const avroquenda::Event& event, std::string_view body, const logger::Logger& log,
               const config::Settings& settings) {
  const std::chrono::nanoseconds age = settings.GetDuration("general.event_age_warning");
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
  avroquenda::AppendJSONString(&out, text);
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

std::variant<avroquenda::Event, PayloadError> DecodeSendRequest(const httpserver::Request& req,
                                                                const logger::Logger& log,
                                                                const config::Settings& settings) {
  if (req.method != "POST") return PayloadError(Error("GET requests are not allowed"));
  Result<avroquenda::Event> event = avroquenda::DecodeEvent(req.body);
  if (!event) return PayloadError(event.error());
  if (event->DateTime == 0) {
    std::string text = "detected payload with empty date and time, rejecting it\nraw body data: ";
    text.append(req.body);
    return PayloadError(Error(std::move(text)));
  }
  warnIfOld(*event, req.body, log, settings);
  return std::move(event).value();
}

std::pair<ServiceResponse, Error> SendEndpoint::operator()(const avroquenda::Event& event) const {
  const avroquenda::Event copy = event;
  if (Error err = sender_.Send(&copy)) {
    Error wrapped = Error::Wrap("could not send message to Local Queue", err);
    return {ServiceResponse{wrapped.Text()}, wrapped};
  }
  return {ServiceResponse{"message was sent successfully"}, Error()};
}

SendEndpoint MakeSendEndpoint(const sender::LocalQueueSender& sender) { return SendEndpoint(sender); }

httpserver::Handler MakePushHandler(SendEndpoint endpoint, logger::Logger log, config::Settings settings,
                                    logger::Logger errorSink) {
  return [endpoint, log = std::move(log), settings = std::move(settings),
          errorSink = std::move(errorSink)](const httpserver::Request& req, httpserver::Response& resp) {
    auto decoded = DecodeSendRequest(req, log, settings);
    if (auto* perr = std::get_if<PayloadError>(&decoded)) {
      (void)errorSink.Log({"err", perr->Text()});
      return encodeError(*perr, resp);
    }
    auto [response, err] = endpoint(std::get<avroquenda::Event>(decoded));
    if (err) {
      (void)errorSink.Log({"err", err});
      return encodeError(err, resp);
    }
    resp.status = 200;
    resp.contentType = kJSON;
    resp.body = contextJSON(response.Context);
    resp.body += '\n';
  };
}

httpserver::Handler MakeBufferHandler(const queue::Queue& queue) {
  return [&queue](const httpserver::Request&, httpserver::Response& resp) {
    resp.body = "{\"size\": " + std::to_string(queue.Size()) + "}";
  };
}

}  // namespace kestrel::service
