// Refusal: what a failed send tells of the record and of the cluster, read
// from the client's error code (a Delivery's Error carries it as its code).
//
// Three answers, because each asks for its own remedy:
// - kRecord: the cluster will never take this record (too large for the
//   topic, invalid, refused by a policy). Sending it again only repeats the
//   refusal, so it is set aside (SetAside) and settled.
// - kCluster: nothing can be written now (the topic does not exist or may
//   not be written, no broker answers, too few in-sync replicas, a timeout).
//   The record stays in the buffer and the sends back off until one is
//   delivered.
// - kOther: an error this table does not know (or a failure without a
//   client code): the record goes back to the buffer, as any failure did.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrel::producer {

enum class Refusal { kRecord, kCluster, kOther };

// The reasons a record is set aside: the label of the
// kafka_producer_rejected_records counter, the reason Keep is given.
enum class RecordReason { kTooLarge, kBatchTooLarge, kInvalid, kPolicy };
inline constexpr size_t kRecordReasons = 4;
inline constexpr std::string_view kRecordReasonLabels[kRecordReasons] = {"too_large", "batch_too_large",
                                                                         "invalid_record", "policy_violation"};

struct Classified {
  Refusal refusal = Refusal::kOther;
  RecordReason reason = RecordReason::kTooLarge;  // for kRecord only
};

// The class of a failed send's client error code (rd_kafka_resp_err_t).
Classified ClassifyDelivery(int code);

}  // namespace kestrel::producer
