// What the "/push" and "/push/batch" handlers share: the body as the client
// meant it (decompressed), an event read and checked, the one way a refused
// or failed request is logged and answered, and the one way an accepted one
// is answered once what it appended is stored.
#pragma once

#include <string>
#include <string_view>

#include "internal/buffer/buffer.h"
#include "internal/event/event.h"
#include "internal/sender/sender.h"
#include "internal/service/rejects.h"
#include "internal/service/service.h"
#include "kit/compress/decoder.h"
#include "kit/httpserver/server.h"
#include "kit/logger/logger.h"
#include "kit/metrics/series.h"
#include "kit/result/result.h"

namespace kestrel::service {

// Both handlers' fixed parts, made once.
struct Transport {
  SendEndpoint endpoint;
  logger::Logger log;        // old-event warnings
  logger::Logger errorSink;  // one record per refused or failed request
  PushSettings settings;
  metrics::Counter& decompressionErrors;
  // The buffer whose flush an accepted request waits for before its 200
  // (SyncPolicy::kAlways); null: answered at once.
  buffer::Buffer* flushWait = nullptr;
  RejectCounts* rejects = nullptr;  // null: not counted
};

// A refused request: the error it is answered with, and the reason it is
// counted under.
struct Refusal {
  Error err;
  Reject reason = Reject::kBadJSON;
  explicit operator bool() const { return static_cast<bool>(err); }
};

// DecodedBody's error as a refusal: too_large for 413, else
// content_encoding.
Refusal BodyRefusal(Error err);
// An encoding error as a refusal: too_large for 413 (a datum too large for
// Kafka), else encode.
Refusal EncodeRefusal(Error err);

// `buffer` when its policy acknowledges only what a flush covered, else null.
buffer::Buffer* FlushWaitOf(buffer::Buffer& buffer);

// What a request is worked on in, one per I/O thread and reused, so that a
// steady load stops allocating once the buffers have grown.
struct Scratch {
  event::Event event;
  std::string decompressed;
  compress::Decoder decoder;
  sender::EncodedBatch batch;

  // Gives back what one large request grew the buffers to.
  void Trim();
};
Scratch& ThreadScratch();

// The body as the client meant it: the request's own, or decompressed into
// scratch.decompressed as its Content-Encoding says. Errors: 415 for a
// coding other than gzip or zstd, 400 for a damaged body, 413 for one larger
// than the limit once decompressed (these two are counted).
Result<std::string_view> DecodedBody(const Transport& t, const httpserver::Request& req, Scratch& scratch);

// Reads `json` into *event and checks it: an error with code 400 for a body
// that is not an event (bad_json) or has no date (empty_date); an event
// older than the configured age is logged as a warning, with `json` as its
// body.
Refusal DecodeChecked(const Transport& t, std::string_view json, event::Event* event);

// The error "GET requests are not allowed" (code 400) for a method other
// than POST.
Error CheckMethod(const httpserver::Request& req);

// Every refused or failed request ends here: counted under its reason, one
// record in the error sink, then the answer: {"context":"<text>"} with the
// error's code, or, for an error without one, 500 with the text.
void Refuse(const Transport& t, const Refusal& refusal, httpserver::Response& resp);

// Answers an accepted request, whose events the handler appended and whose
// body it wrote: 200 with JSON at once, or, with t.flushWait, once a flush
// has covered them. The one place where a push route waits for the disk,
// once per request whatever the number of its events: the loop goes on
// serving its other connections meanwhile (httpserver::Later), and the
// waiter costs no allocation (the callback holds one reference). A flush
// that fails drops the request without an answer, as a failed append does.
void AnswerStored(const Transport& t, const httpserver::Request& req, httpserver::Response& resp);

}  // namespace kestrel::service
