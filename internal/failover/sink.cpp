// The two sinks of the batch replay: the producer's and the buffer's.
#include "internal/failover/sink.h"

#include <string_view>
#include <vector>

namespace kestrel::failover {
namespace {

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class ProducerSink final : public Sink {
 public:
  ProducerSink(producer::KafkaProducer& producer, const record::Shape& shape) : producer_(producer), shape_(shape) {}

  void Prepare(Parcel& parcel) const override {
    std::string_view key;
    if (shape_.Keyed() && !shape_.Key(parcel.datum, &parcel.keyText, &key)) key = {};
    parcel.key = bytesOf(key);
    if (shape_.FrameSize() == 0) {
      parcel.value = bytesOf(parcel.datum);
    } else {
      shape_.Frame(parcel.datum, &parcel.framed);
      parcel.value = bytesOf(parcel.framed);
    }
  }

  void Hand(const logger::Logger& log, std::span<Parcel* const> parcels) override {
    sends_.clear();
    for (Parcel* p : parcels) sends_.push_back({p->value, p, p->key});
    producer_.ProduceBatch(log, sends_);
  }

 private:
  producer::KafkaProducer& producer_;
  const record::Shape& shape_;
  std::vector<producer::Outgoing> sends_;  // Hand's, reused
};

class BufferSink final : public Sink {
 public:
  explicit BufferSink(buffer::Buffer& buffer) : buffer_(buffer) {}

  void Prepare(Parcel&) const override {}

  void Hand(const logger::Logger&, std::span<Parcel* const> parcels) override {
    items_.clear();
    for (const Parcel* p : parcels) items_.emplace_back(p->datum);
    // One append for the lot. When it fails midway the items before the
    // failing one stay stored, yet every parcel is reported refused: their
    // batch is not recorded, so the file is replayed from its last record
    // and appends them again (twice in the buffer, never lost).
    const Error err = buffer_.EnqueueBatch(items_);
    for (Parcel* p : parcels) {
      if (err) {
        p->Refused(err);
      } else {
        p->Delivered(Error());
      }
    }
  }

 private:
  buffer::Buffer& buffer_;
  std::vector<std::string_view> items_;  // Hand's, reused
};

}  // namespace

std::unique_ptr<Sink> MakeSink(bool throughBuffer, producer::KafkaProducer& producer, buffer::Buffer& buffer,
                               const record::Shape& shape) {
  if (throughBuffer) return std::make_unique<BufferSink>(buffer);
  return std::make_unique<ProducerSink>(producer, shape);
}

}  // namespace kestrel::failover
