// The mock producer: accepts every value and sends nothing, so that the
// service can run without a Kafka cluster; under exactly-once delivery its
// transactions all succeed and it has no progress record.
#pragma once

#include <memory>
#include <string>

#include "internal/producer/producer.h"
#include "internal/producer/transactional.h"

namespace kestrel::mock {

class Producer final : public producer::KafkaProducer, public producer::Transactional {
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

  producer::TxnResult InitTransactions(std::chrono::milliseconds) override { return {}; }
  Result<std::optional<producer::Progress>> ReadProgress(std::string_view, std::chrono::milliseconds) override {
    return std::optional<producer::Progress>();
  }
  producer::TxnResult BeginTransaction() override { return {}; }
  producer::TxnResult AddProgress(const producer::Progress&) override { return {}; }
  producer::TxnResult CommitTransaction(std::chrono::milliseconds) override { return {}; }
  producer::TxnResult AbortTransaction(std::chrono::milliseconds) override { return {}; }

 private:
  // The topic it stands for ("mockTopic"); nothing is sent, so nothing
  // reads it.
  std::string topic_;
};

}  // namespace kestrel::mock
