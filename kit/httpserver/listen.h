// Listen: the server's listening socket from its "host:port" address, bound
// the way a Go program binds it (an empty host: every interface, dual-stack
// where the host has IPv6; an empty or "0" port: one the system chooses),
// with the same error texts ("listen tcp ...: bind: address already in use").
#pragma once

#include <string>

#include "kit/result/result.h"

namespace kestrel::httpserver {

struct Listening {
  int fd = -1;  // non-blocking, close-on-exec; owned by the caller
  int port = 0;
};

Result<Listening> Listen(const std::string& address);

}  // namespace kestrel::httpserver
