// The mock producer: accepts every value and sends nothing, so that the
// service can run without a Kafka cluster.
#pragma once

#include <string>

#include "internal/producer/producer.h"

namespace kestrel::mockproducer {

class Producer final : public producer::KafkaProducer {
 public:
  explicit Producer(std::string topic) : topic_(std::move(topic)) {}
  static Producer New(std::string topic) { return Producer(std::move(topic)); }

  // Succeed at once: no sending, no log record, no metric.
  Error Produce(const config::Settings&, const logger::Logger&, std::span<const uint8_t>) override {
    return Error();
  }
  void ProduceAsync(const config::Settings&, const logger::Logger&, std::span<const uint8_t>,
                    producer::Delivery& done) override {
    done.Delivered(Error());
  }
  void ProduceBatch(const config::Settings&, const logger::Logger&,
                    std::span<const producer::Outgoing> sends) override {
    for (const producer::Outgoing& s : sends) s.done->Delivered(Error());
  }

  const std::string& Topic() const { return topic_; }

 private:
  std::string topic_;
};

}  // namespace kestrel::mockproducer
