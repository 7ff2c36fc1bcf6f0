// The "/push" handler, the send endpoint and the "/buffer" handler.
#include "internal/service/service.h"

#include "internal/service/transport.h"

namespace kestrel::service {

// The event goes to the sender as it is: the sender stack only reads it.
Error SendEndpoint::Send(const event::Event& event) const {
  if (Error err = sender_.Send(event)) return Error::Wrap("could not send message to Local Queue", err);
  return {};
}

SendEndpoint MakeSendEndpoint(const sender::BufferSender& sender, const sender::Encoder& encoder) {
  return SendEndpoint(sender, encoder);
}

namespace {

Refusal servePush(const Transport& t, const httpserver::Request& req, Scratch& scratch) {
  if (Error err = CheckMethod(req)) return {std::move(err), Reject::kMethod};
  Result<std::string_view> body = DecodedBody(t, req, scratch);
  if (!body) return BodyRefusal(body.error());
  if (Refusal refused = DecodeChecked(t, *body, &scratch.event)) return refused;
  // An append the buffer refuses throws (the request is aborted): what
  // comes back here is an encoding error.
  if (Error err = t.endpoint.Send(scratch.event)) return EncodeRefusal(std::move(err));
  return {};
}

}  // namespace

httpserver::Handler MakePushHandler(SendEndpoint endpoint, buffer::Buffer& buffer, logger::Logger log,
                                    PushSettings settings, logger::Logger errorSink, const metrics::PushMetrics& m,
                                    RejectCounts& rejects) {
  Transport t{endpoint, std::move(log), std::move(errorSink), settings, m.decompressionErrors, FlushWaitOf(buffer),
              &rejects};
  // The answer to every accepted event, built once.
  const std::string sent = "{\"context\":\"message was sent successfully\"}\n";
  return [t = std::move(t), sent](const httpserver::Request& req, httpserver::Response& resp) {
    Scratch& scratch = ThreadScratch();
    if (Refusal refused = servePush(t, req, scratch)) {
      Refuse(t, refused, resp);
    } else {
      resp.body = sent;
      AnswerStored(t, req, resp);
    }
    scratch.Trim();
  };
}

httpserver::Handler MakeBufferHandler(const buffer::Buffer& buffer) {
  return [&buffer](const httpserver::Request&, httpserver::Response& resp) {
    resp.body = "{\"size\": " + std::to_string(buffer.Size()) + "}";
  };
}

}  // namespace kestrel::service
