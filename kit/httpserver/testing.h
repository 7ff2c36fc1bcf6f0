// Test helpers for code served by httpserver::Server: a server running on a
// thread of its own on an ephemeral loopback port, and a raw HTTP/1.1
// client over a blocking socket. Every wait is bounded (reads and writes
// give up after the client's timeout).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kit/httpserver/server.h"
#include "kit/sys/fd.h"

namespace kestrel::httpserver::testing {

// Runs ListenAndServe on its own thread; the constructor returns once the
// server listens (or ListenAndServe has returned).
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<const Router> router, std::string address = "127.0.0.1:0",
                      const Options& options = {})
      : server_(std::move(address), std::move(router), options),
        result_(std::async(std::launch::async, [this] { return server_.ListenAndServe(); })) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server_.Port() == 0 && std::chrono::steady_clock::now() < giveUp &&
           result_.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {}
  }
  ~TestServer() {
    server_.Close();
    if (result_.valid()) result_.wait_for(std::chrono::seconds(10));
  }

  Server& Target() { return server_; }
  int Port() const { return server_.Port(); }
  // ListenAndServe's result, waiting at most `wait`; nullopt while it runs.
  std::optional<Error> Result(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if (result_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    if (!done_) {
      value_ = result_.get();
      done_ = true;
    }
    return value_;
  }

 private:
  Server server_;
  std::future<Error> result_;
  bool done_ = false;
  Error value_;
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One client connection to 127.0.0.1. Reads and writes give up after
// `timeout`.
class Client {
 public:
  explicit Client(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    fd_ = sys::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected_) connectErrno_ = errno;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }

  bool Send(std::string_view raw) {
    while (!raw.empty()) {
      ssize_t n = ::send(fd_.get(), raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      raw.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ends the client's side of the stream (a FIN); answers can still be read.
  void ShutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

  // Sends a request with a Content-Length (when there is a body).
  bool SendRequest(std::string_view method, std::string_view target, std::string_view body = {},
                   std::string_view extraHeaders = {}) {
    std::string req;
    req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
    req.append(extraHeaders);
    if (!body.empty() || method == "POST") {
      req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    }
    req.append("\r\n").append(body);
    return Send(req);
  }

  // Reads one whole response (by Content-Length); nullopt on EOF, error or
  // timeout before it is complete.
  std::optional<HttpResponse> Read() {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    HttpResponse r;
    std::string_view head(buf_.data(), end);
    auto lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    if (statusLine.size() < 12) return std::nullopt;
    r.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
    std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
    while (!rest.empty()) {
      auto eol = rest.find("\r\n");
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? "" : rest.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers[name] = std::string(value);
    }
    const std::size_t length = std::strtoul(r.Header("content-length").c_str(), nullptr, 10);
    buf_.erase(0, end + 4);
    while (buf_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // Reads what has arrived (up to 64 KiB) and drops it; 0 on end of stream,
  // error or timeout.
  std::size_t Discard() {
    char chunk[64 * 1024];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // True when the server closed the connection with nothing (more) to read.
  bool SeesEof() {
    if (!buf_.empty()) return false;
    char c;
    return ::recv(fd_.get(), &c, 1, 0) == 0;
  }

  // True when the server closes the connection (end of stream or reset)
  // within `wait` without sending anything; false on data or when `wait`
  // passes first.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    if (!buf_.empty()) return false;
    // A server that accepts and resets at once can do so before connect
    // returns on a loaded machine: connect then fails with the reset.
    if (!connected_) return connectErrno_ == ECONNRESET || connectErrno_ == ECONNABORTED;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    char c;
    ssize_t n = ::recv(fd_.get(), &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool fill() {
    char chunk[16 * 1024];
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  sys::Fd fd_;
  bool connected_ = false;
  int connectErrno_ = 0;
  std::string buf_;
};

// One request on a fresh connection.
inline std::optional<HttpResponse> Fetch(int port, std::string_view method, std::string_view target,
                                         std::string_view body = {},
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  Client c(port, timeout);
  if (!c.Connected() || !c.SendRequest(method, target, body)) return std::nullopt;
  return c.Read();
}

}  // namespace kestrel::httpserver::testing
