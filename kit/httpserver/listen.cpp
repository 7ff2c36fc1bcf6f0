// Listen: address parsing, resolution and bind, on Asio's resolver and
// acceptor (for their error texts); the bound descriptor is handed over.
#include "kit/httpserver/listen.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace kestrel::httpserver {
namespace {

namespace net = boost::asio;
using Tcp = net::ip::tcp;
using boost::system::error_code;

// An address is split into host and port, resolved to endpoints, and each endpoint tried in turn
// until one yields a listening socket. Every try opens, binds and listens on an acceptor of its
// own, so a failed one leaves no socket behind. Asio is used synchronously here: the io_context is
// never run and ends with the call, while the descriptor outlives it in the returned Listening.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string endpointText(const Tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Makes one socket for `ep`. `openFailed` tells the caller whether the protocol itself was
// refused, as opposed to a later step such as bind; it is rewritten on each call.
Result<Listening> tryListen(net::io_context& ioc, const Tcp::endpoint& ep, bool dualStack, bool& openFailed) {
  Tcp::acceptor acceptor(ioc);
  error_code ec;
  openFailed = false;
  // Reads `ec` by reference, so it must be called before another Asio call overwrites the failed
  // step's error.
  auto fail = [&](const char* op) {
    return Error("listen tcp " + endpointText(ep) + ": " + op + ": " + lowerFirst(ec.message()));
  };
  acceptor.open(ep.protocol(), ec);
  // Failing to turn on dual-stack counts as a failed open, so the caller falls back to IPv4 for
  // that as well.
  if (!ec && dualStack) acceptor.set_option(net::ip::v6_only(false), ec);
  if (ec) {
    openFailed = true;
    return fail("socket");
  }
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  // Asked of the socket rather than taken from `ep`: with port 0 the system picks the number at
  // bind.
  const int port = acceptor.local_endpoint(ec).port();
  // Asio lets go of the socket here; from now on the Fd owns it.
  sys::Fd fd(acceptor.release(ec));
  if (ec) return fail("release");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return Listening{std::move(fd), port};
}

}  // namespace

Result<Listening> Listen(const std::string& address) {
  // The last colon divides host from port, so "[::1]:8080" gives "[::1]" and "8080". Without
  // brackets "::1:80" leaves the host "::1", which is refused below for its colons.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Error("listen tcp: address " + address + ": missing port in address");
  }
  std::string host = address.substr(0, colon);
  std::string service = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Error("listen tcp: address " + address + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string::npos) {
    return Error("listen tcp: address " + address + ": too many colons in address");
  }
  if (service.empty()) service = "0";

  net::io_context ioc;
  Tcp::resolver resolver(ioc);
  error_code ec;
  bool openFailed = false;
  if (host.empty()) {
    // Every interface: one dual-stack socket, or IPv4 alone on a host
    // without IPv6.
    auto numeric = resolver.resolve("0.0.0.0", service, Tcp::resolver::numeric_host, ec);
    if (ec) return Error("listen tcp: lookup port " + service + ": " + ec.message());
    // The numeric lookup served only to turn the port text, a number or a service name, into a
    // number.
    const auto p = numeric.begin()->endpoint().port();
    Result<Listening> l = tryListen(ioc, Tcp::endpoint(net::ip::address_v6::any(), p), true, openFailed);
    // A bind or listen error is returned as it is: with the port in use, a second try on IPv4
    // would only hide the reason.
    if (!l && openFailed) l = tryListen(ioc, Tcp::endpoint(net::ip::address_v4::any(), p), false, openFailed);
    return l;
  }
  auto results = resolver.resolve(host, service, Tcp::resolver::flags(), ec);
  if (ec) return Error("listen tcp: lookup " + address + ": " + ec.message());
  // IPv4 first, as "localhost" is most often meant as 127.0.0.1.
  std::vector<Tcp::endpoint> candidates;
  for (const auto& r : results) candidates.push_back(r.endpoint());
  std::stable_partition(candidates.begin(), candidates.end(),
                        [](const Tcp::endpoint& e) { return e.address().is_v4(); });
  Error first;
  for (const auto& ep : candidates) {
    Result<Listening> l = tryListen(ioc, ep, false, openFailed);
    if (l) return l;
    // The error of the first candidate is the one reported when all fail.
    if (!first) first = l.error();
  }
  return first ? first : Error("listen tcp: lookup " + host + ": no addresses");
}

}  // namespace kestrel::httpserver
