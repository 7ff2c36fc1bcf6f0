// The mock producer: accepts every value and sends nothing, so that the
// service can run without a Kafka cluster.
#pragma once

#include <memory>
#include <string>

#include "internal/producer/producer.h"

namespace kestrel::mock {

class Producer final : public producer::KafkaProducer {
 public:
  // Never fails; a Result like every New.
  static Result<std::unique_ptr<Producer>> New(std::string topic) {
    return std::make_unique<Producer>(std::move(topic));
  }
  explicit Producer(std::string topic) : topic_(std::move(topic)) {}

  // Succeed at once: no sending, no log record, no metric.
  void ProduceAsync(const logger::Logger&, std::span<const uint8_t>, producer::Delivery& done) override {
    done.Delivered(Error());
  }
  void ProduceBatch(const logger::Logger&, std::span<const producer::Outgoing> sends) override {
    for (const producer::Outgoing& s : sends) s.done->Delivered(Error());
  }

 private:
  // The topic it stands for ("mockTopic"); nothing is sent, so nothing
  // reads it.
  std::string topic_;
};

}  // namespace kestrel::mock
