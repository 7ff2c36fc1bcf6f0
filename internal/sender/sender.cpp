// Sender: encode, then append.
#include "internal/sender/sender.h"

namespace kestrel::sender {

Result<Sender> Sender::New(const avro::Converter& encoder, queue::Queue& queue, logger::Logger log,
                           const metrics::Metrix& m) {
  if (auto* timeouts = m.Counter("timeouts")) timeouts->Increment();
  // The derived logger is made once: deriving per call would copy the
  // context pairs on every request for the same result.
  return Sender(encoder, queue, log.With({"system", "streamer"}));
}

namespace {

// Capacity the per-thread datum buffer keeps from one send to the next.
constexpr size_t kKeptDatumBytes = 64 * 1024;

}  // namespace

Error Sender::Send(const event::Event* event) const {
  if (event == nullptr) return Error("empty msg string");
  // One buffer per thread: the datum lives only until the append has
  // copied it into the page files.
  thread_local std::string bytes;
  if (bytes.capacity() > kKeptDatumBytes) std::string().swap(bytes);
  if (Error err = encoder_.EncodeTo(*event, &bytes)) {
    // The event is not stored, so the client must not be told it was: the
    // error reaches it as a server error.
    if (Error w = logger_.LogError({"msg", "can not encode event into Avro", "error", err})) {
      throw Abort(w.Text());
    }
    return err;
  }
  if (bytes.size() > kMaxRecordBytes) {
    return Error("event encodes to " + std::to_string(bytes.size()) +
                     " bytes of Avro, more than the " + std::to_string(kMaxRecordBytes) +
                     " bytes a Kafka record may hold; it was not stored",
                 413);
  }
  if (Error err = queue_.Enqueue(bytes)) throw Abort(err.Text());
  return {};
}

}  // namespace kestrel::sender
