// Listen: the server's listening socket from its "host:port" address. An
// empty host means every interface (dual-stack where the host has IPv6), an
// empty or "0" port one the system chooses. Errors read "listen tcp <address>:
// <step>: <reason>", e.g. "...: bind: address already in use".
#pragma once

#include <string>

#include "kit/result/result.h"
#include "kit/sys/fd.h"

namespace kestrel::httpserver {

struct Listening {
  sys::Fd fd;  // non-blocking, close-on-exec
  int port = 0;
};

Result<Listening> Listen(const std::string& address);

}  // namespace kestrel::httpserver
