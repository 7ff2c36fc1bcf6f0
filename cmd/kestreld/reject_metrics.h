// "http_push_rejected", one counter per reason: the pushes the handlers
// refused (service::RejectCounts) and, from the main listener's counts,
// the bodies past general.max_body_bytes as sent (with "too_large"),
// "aborted" (requests dropped without an answer because the buffer refused
// their append or their flush) and "refused_connection" (connections closed
// at accept because general.max_connections were open). Read at every
// scrape; every reason is exposed from the start, at 0.
//
// "kafka_producer_rejected_records", one counter per reason
// (producer::kRecordReasonLabels): the records Kafka refuses for good that
// were set aside in the rejected-records store. Every reason from the
// start, at 0.
#pragma once

#include <memory>

#include "internal/producer/setaside.h"
#include "internal/service/rejects.h"
#include "kit/httpserver/server.h"

namespace kestrel::kestreld {

// Both must live as long as the process (the registry keeps reading them).
void ExposeRejects(const service::RejectCounts& rejects, std::shared_ptr<const httpserver::ConnectionCounts> counts);
// `setAside` must live as long as the process.
void ExposeRejectedRecords(const producer::SetAside& setAside);

}  // namespace kestrel::kestreld
