// Server: the one HTTP/1.1 server component of the service, used for the main
// listener and for the metrics listener.
//
// A small fixed pool of I/O threads runs every connection asynchronously.
// Routes match the exact path, whatever the method; other paths get 404 with
// "404 page not found\n". A handler that throws drops only its own
// connection, without a response, and the server notes it in its error log
// (at most one note per reason per Options::abortNotePeriod, with the
// number of requests it stands for; every one counted in
// ConnectionCounts::aborted). A handler may also leave its answer for later
// (Request::later), for another thread to finish. Keep-alive and pipelined
// requests are answered in order.
//
// Hostile clients cost bounded time and memory (Options): a body larger than
// the limit, declared or received in chunks, gets 413 before the rest is
// read; a request that arrives too slowly, a connection idle too long between
// requests and a client that does not take its answer are closed. Past
// Options::maxConnections new connections are closed at accept.
//
// Beast stays inside the server's own files: this header is all the rest of
// the code sees.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result/result.h"

namespace kestrel::httpserver {

// The answer of a request whose handler returned before it could answer
// (a push that waits until its event is on disk). Finished exactly once,
// from any thread: Answer sends the Response as the handler left it; Abort
// drops the request without an answer and notes the reason, as a handler
// that throws. The answer is posted to the connection's loop: no thread is
// taken, and the loop serves its other connections meanwhile. The
// connection waits with no time limit, as while a handler runs; a Server
// destroyed before a Later it handed out is finished leaks that connection.
class Later {
 public:
  virtual void Answer() = 0;
  virtual void Abort(std::string_view reason) = 0;

 protected:
  ~Later() = default;
};

// A request as the handler sees it; views are valid during the call only.
struct Request {
  std::string_view method;  // "GET", "POST", ...
  std::string_view path;    // target without the query
  std::string_view query;   // text after '?', may be empty
  std::string_view body;
  std::function<std::string_view(std::string_view)> header;  // "" when absent
  // Leaves the answer for later: the server sends nothing when the handler
  // returns, and the Response is not touched again until Later::Answer.
  // At most once per request, during the handler; not on a blocking route.
  std::function<Later&()> later;
};

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
};

// Runs on an I/O thread: keep it short. Throwing aborts the connection.
using Handler = std::function<void(const Request&, Response&)>;

// A blocking route's admission: runs on the I/O thread before the request
// takes a thread. It either admits the request, returning a ticket that the
// server holds until the handler has returned (or drops at once when no
// thread can be had), or answers the request itself in the Response and
// returns null, and then no thread is taken. A ticket's destructor is where
// an admission gives back what it reserved.
using Admission = std::function<std::shared_ptr<void>(const Request&, Response&)>;

class Router {
 public:
  // `blocking` handlers (profiles, traces) run on a detached thread of their
  // own, one per admitted request, so that they never hold an I/O thread;
  // the answer is posted back to the connection's event loop. Without an
  // admission every request of a blocking route is admitted. Registering a
  // path again replaces its handler. Register every route before serving.
  void Handle(std::string path, Handler h, bool blocking = false, Admission admit = {});

  struct Route {
    Handler handler;
    bool blocking = false;
    Admission admit;
  };
  const Route* Find(std::string_view path) const;

 private:
  std::map<std::string, Route, std::less<>> routes_;
};

// Notes, in the server's error log, requests dropped without an answer
// because their handler threw (or aborted a Later): the text names the
// latest request, its client and the reason; `requests` says how many
// requests the note stands for (see Options::abortNotePeriod). Called on an
// I/O thread.
using ErrorLog = std::function<void(std::string_view note, uint64_t requests)>;

// What a server allows its clients. Read once, when the server is made.
struct Options {
  // The event loops, one thread each (at least 1), named `threadName` (at
  // most 15 characters) for profiles and the scheduler's statistics.
  int ioThreads = 2;
  std::string threadName = "http-io";
  // Empty: the loops run wherever the scheduler puts them. Else loop i runs
  // on CPU loopCpus[i % size] alone: with as many busy loops as CPUs, two
  // loops the scheduler put on one CPU took turns of a slice each
  // (milliseconds) while their connections waited.
  std::vector<int> loopCpus;
  // Larger bodies, declared or received in chunks, get 413 at once.
  std::uint64_t maxBodyBytes = 8u << 20;
  // A request, from its first byte (on a new connection: from the accept)
  // to the end of its body, must arrive within this span.
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(30);
  // A kept-alive connection may wait this long for its next request.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(75);
  // An answer must be taken by the client within this span.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(30);
  // The most connections kept open at once (at least 1). A connection
  // accepted past it is closed at once, without an answer, and counted in
  // ConnectionCounts::refused; the open ones are served as before.
  std::size_t maxConnections = 10000;
  // Null: a plain time-stamped line on standard error.
  ErrorLog errorLog;
  // At most one note per reason of an abort per this span; the aborts in
  // between are counted into the next note.
  std::chrono::nanoseconds abortNotePeriod = std::chrono::seconds(10);
};

// A server's connections, kept up to date at accept and at close; readable
// from any thread (for metrics) for as long as the holder keeps it.
struct ConnectionCounts {
  std::atomic<std::size_t> open{0};        // admitted and not yet closed
  std::atomic<std::uint64_t> refused{0};   // closed at accept: maxConnections were open
  std::atomic<std::uint64_t> aborted{0};   // requests dropped without an answer (an abort)
  std::atomic<std::uint64_t> tooLarge{0};  // requests answered 413: a body past maxBodyBytes
};

class Server {
 public:
  // `address` is "host:port"; an empty host listens on every interface, an
  // empty port or "0" on a port that the system chooses. Every span of
  // `options` must be positive.
  Server(std::string address, std::shared_ptr<const Router> router, const Options& options = {});
  // Closes everything and joins the I/O threads; call it once ListenAndServe
  // has returned. A blocking handler still running is not waited for: it
  // keeps what it needs alive and its answer is dropped.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves until Shutdown or Close; returns the error that ended
  // serving: a bind/listen failure, or "http: Server closed".
  Error ListenAndServe();

  // The bound port once listening (0 before, or when binding failed).
  int Port() const;

  // The connection counts; they outlive the server while held.
  std::shared_ptr<const ConnectionCounts> Connections() const;

  // Stops listening at once, closes idle connections (those waiting for the
  // first bytes of their next request) and waits until the requests in
  // progress, blocking ones included, have been answered and their
  // connections closed, or until `deadline`. Returns "context deadline
  // exceeded" when the deadline passed first; Close then cuts the rest.
  Error Shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes every connection at once.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrel::httpserver
