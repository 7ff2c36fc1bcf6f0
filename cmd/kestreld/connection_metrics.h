// The main listener's connections on the metrics listener:
// "http_server_connections_open", the connections it keeps open now, and
// "http_server_connections_refused", the connections it closed at accept
// because general.max_connections were open. An operator sees from them how
// close the listener runs to its bound and when clients were turned away.
#pragma once

#include <memory>

#include "kit/httpserver/server.h"

namespace kestrel::kestreld {

void ExposeConnectionMetrics(const std::shared_ptr<const httpserver::ConnectionCounts>& counts);

}  // namespace kestrel::kestreld
