// Sender: encode, then append; the Encoder and the batch it fills.
#include "internal/sender/sender.h"

namespace kestrel::sender {
namespace {

// Capacity the per-thread datum buffer keeps from one send to the next.
constexpr size_t kKeptDatumBytes = 64 * 1024;
// What a batch keeps: a batch of the default size limit of small events.
constexpr size_t kKeptBatchBytes = 1 << 20;
constexpr size_t kKeptBatchItems = 10'000;

}  // namespace

void EncodedBatch::Clear() {
  bytes_.clear();
  views_.clear();
}

void EncodedBatch::Trim() {
  if (bytes_.capacity() > kKeptBatchBytes) std::string().swap(bytes_);
  if (views_.capacity() > kKeptBatchItems) std::vector<std::string_view>().swap(views_);
  if (datum_.capacity() > kKeptDatumBytes) std::string().swap(datum_);
}

void EncodedBatch::add(std::string_view datum) {
  const char* before = bytes_.data();
  bytes_.append(datum);
  if (bytes_.data() != before) {
    // The buffer moved: the views are made again from their sizes (the
    // items lie back to back from its start).
    size_t at = 0;
    for (std::string_view& v : views_) {
      v = std::string_view(bytes_.data() + at, v.size());
      at += v.size();
    }
  }
  views_.emplace_back(bytes_.data() + bytes_.size() - datum.size(), datum.size());
}

Encoder::Encoder(const avro::Converter& converter, const logger::Logger& log)
    // The derived logger is made once: deriving per call would copy the
    // context pairs on every request for the same result.
    : converter_(converter), logger_(log.With({"system", "streamer"})) {}

Error Encoder::EncodeTo(const event::Event& event, std::string* datum) const {
  if (Error err = converter_.EncodeTo(event, datum)) {
    // The event is not stored, so the client must not be told it was: the
    // error reaches it as a server error.
    if (Error w = logger_.LogError({"msg", "can not encode event into Avro", "error", err})) {
      throw Abort(w.Text());
    }
    return err;
  }
  if (datum->size() > kMaxRecordBytes) {
    return Error("event encodes to " + std::to_string(datum->size()) + " bytes of Avro, more than the " +
                     std::to_string(kMaxRecordBytes) + " bytes a Kafka record may hold; it was not stored",
                 413);
  }
  return {};
}

Error Encoder::Append(const event::Event& event, EncodedBatch* batch) const {
  if (Error err = EncodeTo(event, &batch->datum_)) return err;
  batch->add(batch->datum_);
  return {};
}

Result<Sender> Sender::New(const Encoder& encoder, buffer::Buffer& buffer, const metrics::SenderMetrics& m) {
  m.timeouts.Increment();
  return Sender(encoder, buffer);
}

Error Sender::Send(const event::Event& event) const {
  // One buffer per thread: the datum lives only until the append has
  // copied it into the page files.
  thread_local std::string bytes;
  if (bytes.capacity() > kKeptDatumBytes) std::string().swap(bytes);
  if (Error err = encoder_.EncodeTo(event, &bytes)) return err;
  if (Error err = buffer_.Enqueue(bytes)) throw Abort(err.Text());
  return {};
}

void Sender::SendBatch(const EncodedBatch& batch) const {
  if (Error err = buffer_.EnqueueBatch(batch.Items())) throw Abort(err.Text());
}

}  // namespace kestrel::sender
