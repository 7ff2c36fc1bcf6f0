// The table of client error codes behind ClassifyDelivery.
#include "internal/producer/refusal.h"

#include <librdkafka/rdkafka.h>

namespace kestrel::producer {

Classified ClassifyDelivery(int code) {
  switch (static_cast<rd_kafka_resp_err_t>(code)) {
    // The record itself: the broker (or the client, before it sends) will
    // refuse it however often it comes.
    // Past the topic's max.message.bytes, or refused by the client itself
    // before sending (past its message.max.bytes): the same code.
    case RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE: return {Refusal::kRecord, RecordReason::kTooLarge};
    case RD_KAFKA_RESP_ERR_RECORD_LIST_TOO_LARGE:  // its batch, compressed, past the segment size
      return {Refusal::kRecord, RecordReason::kBatchTooLarge};
    case RD_KAFKA_RESP_ERR_INVALID_RECORD:  // failed the broker's validation (e.g. a compacted topic without a key)
      return {Refusal::kRecord, RecordReason::kInvalid};
    case RD_KAFKA_RESP_ERR_POLICY_VIOLATION: return {Refusal::kRecord, RecordReason::kPolicy};

    // The topic or the cluster: no record can be written now. (A corrupt
    // message, INVALID_MSG, is left out on purpose: the broker reports a
    // checksum that did not match, which the next attempt may pass.)
    case RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART:
    case RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC:
    case RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION:
    case RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED:
    case RD_KAFKA_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED:
    case RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED:
    case RD_KAFKA_RESP_ERR__AUTHENTICATION:
    case RD_KAFKA_RESP_ERR__SSL:
    case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
    case RD_KAFKA_RESP_ERR__TRANSPORT:
    case RD_KAFKA_RESP_ERR__RESOLVE:
    case RD_KAFKA_RESP_ERR_BROKER_NOT_AVAILABLE:
    case RD_KAFKA_RESP_ERR_NETWORK_EXCEPTION:
    case RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE:
    case RD_KAFKA_RESP_ERR_NOT_LEADER_FOR_PARTITION:
    case RD_KAFKA_RESP_ERR__MSG_TIMED_OUT:
    case RD_KAFKA_RESP_ERR__TIMED_OUT:
    case RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT:
    case RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS:
    case RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS_AFTER_APPEND:
    case RD_KAFKA_RESP_ERR_KAFKA_STORAGE_ERROR:
    case RD_KAFKA_RESP_ERR_UNSUPPORTED_FOR_MESSAGE_FORMAT:
    case RD_KAFKA_RESP_ERR__FATAL:  // the producer can send no more: the service stops (producer.h)
      return {Refusal::kCluster, RecordReason::kTooLarge};
    default: return {};
  }
}

}  // namespace kestrel::producer
