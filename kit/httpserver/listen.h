// Listen: the server's listening socket from its "host:port" address. An
// empty host means every interface (dual-stack where the host has IPv6), an
// empty or "0" port one the system chooses. Errors read "listen tcp <address>:
// <step>: <reason>", e.g. "...: bind: address already in use".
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
