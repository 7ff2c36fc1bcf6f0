// "http_push_rejected", one counter per reason: the pushes the handlers
// refused (service::RejectCounts) and, from the main listener's counts,
// the bodies past general.max_body_bytes as sent (with "too_large"),
// "aborted" (requests dropped without an answer because the buffer refused
// their append or their flush) and "refused_connection" (connections closed
// at accept because general.max_connections were open). Read at every
// scrape; every reason is exposed from the start, at 0.
#pragma once

#include <memory>

#include "internal/service/rejects.h"
#include "kit/httpserver/server.h"

namespace kestrel::kestreld {

// Both must live as long as the process (the registry keeps reading them).
void ExposeRejects(const service::RejectCounts& rejects, std::shared_ptr<const httpserver::ConnectionCounts> counts);

}  // namespace kestrel::kestreld
