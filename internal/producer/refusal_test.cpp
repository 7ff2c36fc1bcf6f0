// ClassifyDelivery: the client's codes that name a record the cluster will
// never take, those that name a topic or a cluster that takes nothing now,
// and the rest (no code, a purge, a full client queue, a corrupt message)
// that goes back to the buffer as before.
#include "internal/producer/refusal.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

namespace kestrel::producer {
namespace {

TEST(ClassifyDelivery, EachCodeHasItsRemedy) {
  struct Case {
    rd_kafka_resp_err_t code;
    Refusal refusal;
    std::string_view reason;
  };
  const Case cases[] = {
      {RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE, Refusal::kRecord, "too_large"},
      {RD_KAFKA_RESP_ERR_RECORD_LIST_TOO_LARGE, Refusal::kRecord, "batch_too_large"},
      {RD_KAFKA_RESP_ERR_INVALID_RECORD, Refusal::kRecord, "invalid_record"},
      {RD_KAFKA_RESP_ERR_POLICY_VIOLATION, Refusal::kRecord, "policy_violation"},
      {RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART, Refusal::kCluster, ""},
      {RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC, Refusal::kCluster, ""},
      {RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED, Refusal::kCluster, ""},
      {RD_KAFKA_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED, Refusal::kCluster, ""},
      {RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN, Refusal::kCluster, ""},
      {RD_KAFKA_RESP_ERR__TRANSPORT, Refusal::kCluster, ""},
      {RD_KAFKA_RESP_ERR__MSG_TIMED_OUT, Refusal::kCluster, ""},
      {RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT, Refusal::kCluster, ""},
      {RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS, Refusal::kCluster, ""},
      {RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS_AFTER_APPEND, Refusal::kCluster, ""},
      {RD_KAFKA_RESP_ERR__FATAL, Refusal::kCluster, ""},
      {RD_KAFKA_RESP_ERR_NO_ERROR, Refusal::kOther, ""},  // a failure without a client code
      {RD_KAFKA_RESP_ERR_INVALID_MSG, Refusal::kOther, ""},
      {RD_KAFKA_RESP_ERR__PURGE_QUEUE, Refusal::kOther, ""},
      {RD_KAFKA_RESP_ERR__QUEUE_FULL, Refusal::kOther, ""},
  };
  for (const Case& c : cases) {
    const Classified got = ClassifyDelivery(c.code);
    EXPECT_EQ(got.refusal, c.refusal) << rd_kafka_err2name(c.code);
    if (c.refusal == Refusal::kRecord) {
      EXPECT_EQ(kRecordReasonLabels[static_cast<size_t>(got.reason)], c.reason) << rd_kafka_err2name(c.code);
    }
  }
}

}  // namespace
}  // namespace kestrel::producer
