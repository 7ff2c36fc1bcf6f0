// The "/push/batch" handler: newline-delimited events, all decoded, checked
// and encoded before one append stores them.
#include <string>
#include <string_view>

#include "internal/service/service.h"
#include "internal/service/transport.h"

namespace kestrel::service {
namespace {

Refusal lineError(size_t line, const Refusal& refused) {
  return {Error("line " + std::to_string(line) + ": " + refused.err.Text(), refused.err.Code()), refused.reason};
}

// Fills scratch.batch with the events of `body`, one per line, in order;
// the first line that fails is the error. Nothing is stored here.
Refusal encodeLines(const Transport& t, std::string_view body, Scratch& scratch) {
  sender::EncodedBatch& batch = scratch.batch;
  batch.Clear();
  size_t lineNo = 0;
  while (!body.empty()) {
    const size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (batch.Count() == t.settings.maxBatchEvents) {
      return {Error("the batch holds more than " + std::to_string(t.settings.maxBatchEvents) +
                        " events (general.max_batch_events); nothing was stored",
                    413),
              Reject::kTooLarge};
    }
    if (Refusal refused = DecodeChecked(t, line, &scratch.event)) return lineError(lineNo, refused);
    if (Error err = t.endpoint.Encoding().Append(scratch.event, &batch)) {
      return lineError(lineNo, EncodeRefusal(std::move(err)));
    }
  }
  if (batch.Count() == 0) return {Error("the batch holds no event", 400), Reject::kBadJSON};
  return {};
}

Refusal serveBatch(const Transport& t, const httpserver::Request& req, Scratch& scratch) {
  if (Error err = CheckMethod(req)) return {std::move(err), Reject::kMethod};
  Result<std::string_view> body = DecodedBody(t, req, scratch);
  if (!body) return BodyRefusal(body.error());
  if (Refusal refused = encodeLines(t, *body, scratch)) return refused;
  t.endpoint.SendBatch(scratch.batch);
  return {};
}

}  // namespace

httpserver::Handler MakeBatchHandler(SendEndpoint endpoint, buffer::Buffer& buffer, logger::Logger log,
                                     PushSettings settings, logger::Logger errorSink, const metrics::PushMetrics& m,
                                     RejectCounts& rejects) {
  Transport t{endpoint, std::move(log), std::move(errorSink), settings, m.decompressionErrors, FlushWaitOf(buffer),
              &rejects};
  return [t = std::move(t)](const httpserver::Request& req, httpserver::Response& resp) {
    Scratch& scratch = ThreadScratch();
    if (Refusal refused = serveBatch(t, req, scratch)) {
      Refuse(t, refused, resp);
    } else {
      // Built in the response's own buffer, which keeps its capacity.
      resp.body.assign("{\"context\":\"message was sent successfully\",\"events\":");
      resp.body.append(std::to_string(scratch.batch.Count())).append("}\n");
      AnswerStored(t, req, resp);  // one wait for the whole batch
    }
    scratch.Trim();
  };
}

}  // namespace kestrel::service
