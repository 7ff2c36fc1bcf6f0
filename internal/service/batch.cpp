// The "/push/batch" handler: newline-delimited events, all decoded, checked
// and encoded before one append stores them.
#include <string>
#include <string_view>

#include "internal/service/service.h"
#include "internal/service/transport.h"

namespace kestrel::service {
namespace {

Error lineError(size_t line, const Error& err) {
  return Error("line " + std::to_string(line) + ": " + err.Text(), err.Code());
}

// Fills scratch.batch with the events of `body`, one per line, in order;
// the first line that fails is the error. Nothing is stored here.
Error encodeLines(const Transport& t, std::string_view body, Scratch& scratch) {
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
      return Error("the batch holds more than " + std::to_string(t.settings.maxBatchEvents) +
                       " events (general.max_batch_events); nothing was stored",
                   413);
    }
    if (Error err = DecodeChecked(t, line, &scratch.event)) return lineError(lineNo, err);
    if (Error err = t.endpoint.Encoding().Append(scratch.event, &batch)) return lineError(lineNo, err);
  }
  if (batch.Count() == 0) return Error("the batch holds no event", 400);
  return {};
}

Error serveBatch(const Transport& t, const httpserver::Request& req, Scratch& scratch) {
  if (Error err = CheckMethod(req)) return err;
  Result<std::string_view> body = DecodedBody(t, req, scratch);
  if (!body) return body.error();
  if (Error err = encodeLines(t, *body, scratch)) return err;
  t.endpoint.SendBatch(scratch.batch);
  return {};
}

}  // namespace

httpserver::Handler MakeBatchHandler(SendEndpoint endpoint, queue::Queue& queue, logger::Logger log,
                                     PushSettings settings, logger::Logger errorSink, const metrics::Metrix& m) {
  Transport t{endpoint, std::move(log), std::move(errorSink), settings, m.Counter("decompression_errors"),
              FlushWaitOf(queue)};
  return [t = std::move(t)](const httpserver::Request& req, httpserver::Response& resp) {
    Scratch& scratch = ThreadScratch();
    if (Error err = serveBatch(t, req, scratch)) {
      Refuse(t, err, resp);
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
