// Server: HTTP/1.1 on Beast's parser over our own epoll loops. The only
// translation unit of the service that compiles Beast; everything else sees
// server.h.
//
// Threads. `ioThreads` event loops (eventloop.h), one thread each. Loop 0
// also owns the listening socket: it accepts, and hands each connection to
// the loops in turn (to itself directly, to the others through their task
// queue). From then on a connection lives on that one loop, from its first
// byte to its close: its state is touched on that thread only, with no lock
// and no hand-over on a request's way, except that a blocking route's
// handler runs on a detached thread of its own while the connection waits
// (its state is kHandling then, so the loop neither reads the request nor
// writes the response); the handler's result is posted back to the loop.
// A request whose handler asked for a Later waits in kHandling the same way,
// with no thread of its own; whoever finishes the Later posts the answer
// back to the loop (one task, capturing only the connection's address).
//
// I/O. Sockets are non-blocking and watched edge-triggered for reading and
// writing from the accept on (one epoll_ctl per connection). A read that
// fills less than the space offered, or fails with EAGAIN, means the socket
// is drained; the next arrival brings a new edge. So a request costs one
// recv and one sendmsg in the common case: the answer is written at once,
// and only a write the socket cannot take whole waits for EPOLLOUT.
//
// Lifetime. `Core` holds the loops and is shared by the Server and by every
// blocking handler still running, so a handler that outlives the Server
// can still post its (then ignored) result. A connection with a Later out
// holds itself and the Core until the Later's answer has run on its loop. A loop owns its connections
// (shared pointers in its map, so that a blocking job can hold one too);
// a connection closes itself, leaves the map and is retired to the loop,
// which destroys it once the current batch of events has been handled.
// Members of Core that connections touch in their destructor are declared
// before the loops, which destroy any connection still pending first.
//
// Deadlines. Each connection has one deadline for what it waits for now:
// its request (readTimeout), its next request (idleTimeout), the client
// taking its answer (writeTimeout); none while a handler runs. Moving the
// deadline is a plain store. One loop timer per connection wakes at the
// deadline or one tick (the shortest of the three spans) from when it was
// armed, whichever comes first, and re-arms itself while the deadline lies
// ahead. Every deadline the request path sets is at least a tick away, so
// an armed timer never fires late and is never re-armed per request; only
// the shorter linger after an error answer arms a nearer one (the earlier
// timer then finds itself superseded).
//
// Connection bound. `counts->open` is raised at accept, before anything is
// made for the connection, and lowered when the connection is destroyed; an
// accept that would pass `maxConnections` lowers it again and closes the
// socket at once (a reset: no answer, no TIME_WAIT kept here). Two atomic
// operations per connection, no lock.
//
// Shutdown. `admitted` (under `mu`) counts the connections adopted by a
// loop and not yet destroyed; a connection is adopted only while the server
// is not closed. A connection is idle while it waits, with an empty read
// buffer, for the first bytes of its next request; Shutdown closes idle ones
// and marks the others to close after their response, then waits until
// `admitted` is 0; Close closes every connection at once.
#include "kit/httpserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "kit/httpserver/abortnotes.h"
#include "kit/httpserver/eventloop.h"
#include "kit/httpserver/listen.h"
#include "kit/sys/fd.h"
#include "kit/sys/mutex.h"
#include "kit/sys/stderrline.h"

namespace kestrel::httpserver {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Request line plus header fields; larger headers get 431.
constexpr std::uint32_t kMaxHeaderBytes = 1u << 20;
// What a connection's read buffer may hold: a header, or the text between
// body pieces (chunk lines, trailer fields, which the parser does not bound
// itself), plus one read. Body bytes pass through to the request's body.
constexpr std::size_t kMaxBufferBytes = kMaxHeaderBytes + 64 * 1024;
// Spans beyond this are taken as this (no clock arithmetic overflows).
constexpr auto kLongestSpan = std::chrono::hours(24 * 365);
// Per-connection buffers grown beyond this by one large request are given
// back before the connection waits for its next request.
constexpr std::size_t kRetainedCapacity = std::size_t{1} << 20;
// What a read offers the socket: little when the buffer is empty (a request
// mostly fits, and a small buffer per connection keeps many connections
// cheap), more while a large request is under way.
constexpr std::size_t kFirstReadSize = 4 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;
// Connections the listener accepts in one turn before the loop looks at
// its other descriptors.
constexpr int kAcceptsPerTurn = 64;
// The pause before accepting again after accept failed for want of
// descriptors or memory.
constexpr auto kAcceptRetry = std::chrono::milliseconds(10);
// How long a connection answered with an error keeps reading (and dropping)
// what the client still sends, so that the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

Error serverClosed() { return Error("http: Server closed"); }

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted at most once a second per thread.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local char text[32];
  thread_local int len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm t{};
    gmtime_r(&now, &t);
    len = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday],
                        t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min,
                        t.tm_sec);
    cached = now;
  }
  return {text, static_cast<std::size_t>(len)};
}

void appendNumber(std::string& out, std::uint64_t v) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

Clock::duration clampedSpan(std::chrono::nanoseconds span) {
  return std::chrono::duration_cast<Clock::duration>(
      std::clamp<std::chrono::nanoseconds>(span, std::chrono::nanoseconds(1), kLongestSpan));
}

void logToStderr(std::string_view text, uint64_t requests) {
  sys::StderrLine(requests == 1 ? std::string(text)
                                : std::string(text) + " (" + std::to_string(requests) + " requests)");
}

// The limits as the connections use them, fixed when the server is made.
struct Limits {
  explicit Limits(const Options& o)
      : maxBodyBytes(o.maxBodyBytes),
        readTimeout(clampedSpan(o.readTimeout)),
        idleTimeout(clampedSpan(o.idleTimeout)),
        writeTimeout(clampedSpan(o.writeTimeout)),
        maxConnections(std::max<std::size_t>(1, o.maxConnections)),
        tick(std::min({readTimeout, idleTimeout, writeTimeout})),
        errorLog(o.errorLog ? o.errorLog : ErrorLog(logToStderr)),
        abortNotePeriod(clampedSpan(o.abortNotePeriod)) {}

  const std::uint64_t maxBodyBytes;
  const Clock::duration readTimeout;
  const Clock::duration idleTimeout;
  const Clock::duration writeTimeout;
  const std::size_t maxConnections;
  const Clock::duration tick;  // no deadline of the request path is nearer
  const ErrorLog errorLog;
  const Clock::duration abortNotePeriod;
};

// One request's text, kept per connection and refilled in place so that
// keep-alive traffic stops allocating once the strings have grown.
struct RequestData {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // first `fieldCount` are live
  std::size_t fieldCount = 0;
  std::string body;
  int version = 11;
  bool expectContinue = false;

  void Reset() {
    method.clear();
    target.clear();
    fieldCount = 0;
    body.clear();
    version = 11;
    expectContinue = false;
  }

  std::string_view Header(std::string_view name) const {
    for (std::size_t i = 0; i < fieldCount; ++i) {
      if (beast::iequals(fields[i].first, beast::string_view(name.data(), name.size()))) {
        return fields[i].second;
      }
    }
    return {};
  }
};

// Beast's parser callbacks writing into a connection's RequestData. A parser
// is single-use; constructing one holds no allocation, the storage is reused.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(RequestData& data, std::uint64_t maxBodyBytes) : data_(data) {
    data_.Reset();
    // A declared length is checked with the header, a chunk's size with its
    // chunk line: either way before the body bytes are read.
    body_limit(maxBodyBytes);
    header_limit(kMaxHeaderBytes);
    // Parse a body already in the buffer together with the header, so that
    // a request that arrived whole is done after the header read.
    eager(true);
  }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    data_.method.assign(method.data(), method.size());
    data_.target.assign(target.data(), target.size());
    data_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     error_code&) override {
    if (name == http::field::expect && beast::iequals(value, "100-continue")) {
      data_.expectContinue = true;
    }
    if (data_.fieldCount == data_.fields.size()) data_.fields.emplace_back();
    auto& f = data_.fields[data_.fieldCount++];
    f.first.assign(nameText.data(), nameText.size());
    f.second.assign(value.data(), value.size());
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) data_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view piece, error_code&) override {
    data_.body.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, error_code&) override {
    data_.body.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_finish_impl(error_code&) override {}

  RequestData& data_;
};

// The peer of a connected socket as "host:port" ("[v6]:port").
std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "an unknown client";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "an unknown client";
}

class Conn;
struct Core;

// One I/O thread: its loop and the connections it serves (on its thread only).
struct Worker {
  EventLoop loop;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns;
};

// The listening socket, watched by loop 0.
class Listener final : public EventLoop::Watcher {
 public:
  explicit Listener(Core& core) : core_(core) {}
  void OnEvents(uint32_t) override;

 private:
  Core& core_;
};

struct Core : std::enable_shared_from_this<Core> {
  Core(std::string addr, std::shared_ptr<const Router> r, const Options& options)
      : address(std::move(addr)),
        router(std::move(r)),
        limits(options),
        ioThreads(std::max(1, options.ioThreads)),
        abortNotes(limits.errorLog, limits.abortNotePeriod),
        listener(*this) {}

  // On loop 0: accepts what is waiting and hands it out.
  void Accept();
  void StopAccepting();  // on loop 0
  // On `w`'s loop: takes the connection `fd` (counted in counts->open).
  void Adopt(Worker& w, sys::Fd fd);
  // Marks the server closed; the connections then alive begin an orderly
  // shutdown (graceful) or are closed at once.
  void Close(bool graceful);

  const std::string address;
  const std::shared_ptr<const Router> router;
  const Limits limits;
  const int ioThreads;

  sys::Mutex mu;
  sys::CondVar cv;  // `closed` set, or `admitted` back to 0
  bool closed GUARDED_BY(mu) = false;     // Shutdown or Close called: ListenAndServe returns
  bool serving GUARDED_BY(mu) = false;    // ListenAndServe was called
  bool started GUARDED_BY(mu) = false;    // the loops run; `workers` is fixed from then on
  std::size_t admitted GUARDED_BY(mu) = 0;  // connections adopted and not yet destroyed
  std::atomic<int> port{0};
  const std::shared_ptr<ConnectionCounts> counts = std::make_shared<ConnectionCounts>();
  AbortNotes abortNotes;

  sys::Fd listenFd;  // loop 0's, once serving
  bool listenWatched = false;
  Listener listener;
  std::size_t nextWorker = 0;  // loop 0's
  std::vector<std::unique_ptr<Worker>> workers;  // last: destroyed first
};

class Conn final : public EventLoop::Watcher, public Later, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Core& core, Worker& worker, sys::Fd fd) : core_(core), worker_(worker), fd_(std::move(fd)) {
    request_.header = [this](std::string_view name) { return data_.Header(name); };
    request_.later = [this]() -> Later& { return handOutLater(); };
  }

  ~Conn() override {
    (void)fd_.Close();  // before the count: a connection counted as gone is closed
    core_.counts->open.fetch_sub(1, std::memory_order_relaxed);
    sys::MutexLock lock(core_.mu);
    if (--core_.admitted == 0) core_.cv.NotifyAll();
  }

  // On the loop, like everything below.
  void Start() {
    // A new connection's wait for its first request counts as reading it.
    setDeadline(core_.limits.readTimeout);
    idle_ = true;
    readReady_ = true;  // the request may be there already: try once
    drive();
  }
  void BeginShutdown() {
    draining_ = true;
    if (idle_) closeNow();
  }
  void Abort() { closeNow(); }

  void OnEvents(uint32_t events) override {
    if (closed_) return;
    // EPOLLOUT needs no note: a write that waits tries again on any event.
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readReady_ = true;
    // The edge may bring the last request and the client's end of stream
    // at once; the read that takes the request then leaves the end unread,
    // and no further edge comes for it.
    if (events & EPOLLRDHUP) peerEnded_ = true;
    drive();
  }

  // Later, from any thread. The task captures only the address: the
  // connection keeps itself alive until it has run (laterSelf_).
  void Answer() override {
    worker_.loop.Post([this] { finishLater(false); });
  }
  void Abort(std::string_view reason) override {
    laterReason_.assign(reason);  // read on the loop, after the post
    worker_.loop.Post([this] { finishLater(true); });
  }

 private:
  enum class State {
    kReading,    // a request, or the wait for one
    kHandling,   // a blocking handler runs on its own thread
    kWriting,    // an answer goes out
    kLingering,  // after an error answer: drop what comes, then close
  };

  // Runs the connection as far as it goes without waiting: for the socket,
  // for a blocking handler, or because it closed. One loop rather than
  // calls from state to state, so that pipelined requests do not nest.
  void drive() {
    while (!closed_) {
      bool more = false;
      switch (state_) {
        case State::kReading: more = stepRead(); break;
        case State::kWriting: more = stepWrite(); break;
        case State::kLingering: more = stepLinger(); break;
        case State::kHandling: more = false; break;
      }
      if (!more) return;
    }
  }

  // Parses what the buffer holds; reads when it needs more. False when the
  // connection must wait.
  bool stepRead() {
    if (buffer_.size() > 0 || parser_) {
      if (!parser_) beginRequest();
      error_code ec;
      while (buffer_.size() > 0 && !parser_->is_done()) {
        const std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more) {
          ec = {};
          break;
        }
        if (ec || used == 0) break;
      }
      if (ec) {
        onReadError(ec);
        return true;
      }
      if (parser_->is_done()) {
        serve();
        return true;
      }
      if (parser_->is_header_done() && data_.expectContinue && data_.version >= 11 && !continueSent_) {
        continueSent_ = true;
        const ssize_t n = ::send(fd_.get(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
        if (n != static_cast<ssize_t>(kContinue.size())) {
          closeNow();
          return false;
        }
      }
    }
    if (!readReady_) return false;
    if (buffer_.size() >= kMaxBufferBytes) {
      onReadError(http::error::buffer_overflow);
      return true;
    }
    const std::size_t want = buffer_.size() == 0 && !parser_ ? kFirstReadSize : kReadSize;
    const auto space = buffer_.prepare(std::min(want, kMaxBufferBytes - buffer_.size()));
    const ssize_t n = ::recv(fd_.get(), space.data(), space.size(), 0);
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
      idle_ = false;
      if (static_cast<std::size_t>(n) < space.size()) readReady_ = false;  // drained
      return true;
    }
    if (n < 0 && errno == EINTR) return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      readReady_ = false;
      return false;
    }
    closeNow();  // peer closed, or the socket failed
    return false;
  }

  void beginRequest() {
    if (answeredBefore_) setDeadline(core_.limits.readTimeout);
    idle_ = false;
    continueSent_ = false;
    parser_.emplace(data_, core_.limits.maxBodyBytes);
  }

  void onReadError(error_code ec) {
    if (ec == http::error::body_limit) {
      core_.counts->tooLarge.fetch_add(1, std::memory_order_relaxed);
      return writeError(413, "413 Request Entity Too Large");
    }
    if (ec == http::error::header_limit) {
      return writeError(431, "431 Request Header Fields Too Large");
    }
    bool malformed = ec.category() == make_error_code(http::error::bad_method).category() &&
                     ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (malformed) return writeError(400, "400 Bad Request");
    closeNow();
  }

  void serve() {
    std::string_view target = data_.target;
    if (!target.empty() && target.front() != '/') {  // absolute form: scheme://host/path
      auto scheme = target.find("://");
      if (scheme != std::string_view::npos) {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      }
    }
    auto q = target.find('?');
    request_.method = data_.method;
    request_.path = target.substr(0, q);
    request_.query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    request_.body = data_.body;

    response_.status = 200;
    response_.contentType.assign(kDefaultContentType);
    response_.body.clear();
    response_.headers.clear();

    const Router::Route* route = core_.router ? core_.router->Find(request_.path) : nullptr;
    if (route == nullptr) {
      response_.status = 404;
      response_.body.assign("404 page not found\n");
      response_.headers.emplace_back("X-Content-Type-Options", "nosniff");
      return writeResponse();
    }
    if (route->blocking) {
      std::shared_ptr<void> ticket;
      if (route->admit) {
        try {
          ticket = route->admit(request_, response_);
        } catch (const std::exception& e) {
          return abortRequest(e.what());
        } catch (...) {
          return abortRequest("unknown exception");
        }
        if (!ticket) return writeResponse();  // answered without a thread
      }
      deadline_ = Clock::time_point::max();  // the handler's time is its own
      return startBlocking(route->handler, std::move(ticket));
    }
    laterAsked_ = false;
    try {
      route->handler(request_, response_);
    } catch (const std::exception& e) {
      return abortRequest(e.what());  // a Later handed out still comes back
    } catch (...) {
      return abortRequest("unknown exception");
    }
    if (laterAsked_) {
      state_ = State::kHandling;
      deadline_ = Clock::time_point::max();  // the answer's time is the handler's
      return;
    }
    writeResponse();
  }

  // The handler aborted its request: no answer, a count, and a note in the
  // error log (or a count in the next one, see AbortNotes).
  void abortRequest(std::string_view reason) {
    core_.counts->aborted.fetch_add(1, std::memory_order_relaxed);
    std::string note = "http: aborted ";
    note.append(data_.method).append(" ").append(request_.path).append(" from ");
    note.append(peerText(fd_.get())).append(": ").append(reason);
    if (auto due = core_.abortNotes.Note(reason, note)) {
      worker_.loop.At(*due, [&notes = core_.abortNotes] { notes.Flush(); });
    }
    closeNow();
  }

  Later& handOutLater() {
    laterAsked_ = true;
    laterSelf_ = shared_from_this();
    laterCore_ = core_.shared_from_this();
    return *this;
  }

  // On the loop: the Later's answer, or its abort.
  void finishLater(bool aborted) {
    // Released when this call ends, the connection before the Core; the
    // Server holds the Core while its loops run, so this is never the last.
    std::shared_ptr<Core> core = std::move(laterCore_);
    std::shared_ptr<Conn> self = std::move(laterSelf_);
    if (closed_) return;
    aborted ? abortRequest(laterReason_) : writeResponse();
    drive();
  }

  // The handler lives in the Router, which the Core keeps alive as long as
  // the job holds the Core. The admission's ticket goes as soon as the
  // handler has returned (with the thread, if none can be had).
  void startBlocking(const Handler& handler, std::shared_ptr<void> ticket) {
    state_ = State::kHandling;
    try {
      std::thread([core = core_.shared_from_this(), self = shared_from_this(), &handler,
                   ticket = std::move(ticket)]() mutable {
        std::optional<std::string> aborted;
        try {
          handler(self->request_, self->response_);
        } catch (const std::exception& e) {
          aborted = e.what();
        } catch (...) {
          aborted = "unknown exception";
        }
        ticket.reset();
        EventLoop& loop = self->worker_.loop;
        loop.Post([self, aborted = std::move(aborted)] {
          if (self->closed_) return;
          aborted ? self->abortRequest(*aborted) : self->writeResponse();
          self->drive();
        });
        // The connection goes before the Core: the Core's last owner may
        // be this thread, and destroying it destroys the loops.
        self.reset();
        core.reset();
      }).detach();
    } catch (const std::system_error&) {
      closeNow();  // no thread to be had
    }
  }

  void appendHead(bool staysOpen, bool bodyless) {
    const int status = response_.status;
    head_.clear();
    head_.append(data_.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    appendNumber(head_, static_cast<std::uint64_t>(status));
    head_.push_back(' ');
    if (http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown) {
      head_.append("status code ");
      appendNumber(head_, static_cast<std::uint64_t>(status));
    } else {
      auto reason = http::obsolete_reason(static_cast<http::status>(status));
      head_.append(reason.data(), reason.size());
    }
    head_.append("\r\n");
    if (!bodyless && !response_.contentType.empty()) {
      head_.append("Content-Type: ").append(response_.contentType).append("\r\n");
    }
    for (const auto& [name, value] : response_.headers) {
      head_.append(name).append(": ").append(value).append("\r\n");
    }
    if (!bodyless) {
      head_.append("Content-Length: ");
      appendNumber(head_, response_.body.size());
      head_.append("\r\n");
    }
    head_.append("Date: ").append(httpDate()).append("\r\n");
    if (!staysOpen) {
      head_.append("Connection: close\r\n");
    } else if (data_.version == 10) {
      head_.append("Connection: keep-alive\r\n");
    }
    head_.append("\r\n");
  }

  // The answer goes out at once where the socket takes it whole; the write
  // time limit starts only when it does not (stepWrite).
  void writeResponse() {
    if (closed_) return;
    const int status = response_.status;
    const bool bodyless = status / 100 == 1 || status == 204 || status == 304;
    staysOpen_ = parser_->keep_alive() && !draining_;
    errorAnswer_ = false;
    appendHead(staysOpen_, bodyless);
    const bool withBody = !bodyless && data_.method != "HEAD";
    startWrite(withBody);
  }

  // Answers a request that could not be read whole, then closes.
  void writeError(int status, std::string_view text) {
    response_.status = status;
    response_.contentType.assign(kDefaultContentType);
    response_.body.assign(text);
    response_.headers.clear();
    staysOpen_ = false;
    errorAnswer_ = true;
    appendHead(/*staysOpen=*/false, /*bodyless=*/false);
    setDeadline(core_.limits.writeTimeout);
    startWrite(/*withBody=*/true);
  }

  void startWrite(bool withBody) {
    out_[0] = {head_.data(), head_.size()};
    out_[1] = {withBody ? response_.body.data() : nullptr, withBody ? response_.body.size() : 0};
    writeWaits_ = false;
    state_ = State::kWriting;
  }

  bool stepWrite() {
    while (out_[0].iov_len + out_[1].iov_len > 0) {
      msghdr msg{};
      msg.msg_iov = out_[0].iov_len > 0 ? &out_[0] : &out_[1];
      msg.msg_iovlen = out_[0].iov_len > 0 ? 2 : 1;
      const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!writeWaits_) {
          writeWaits_ = true;
          if (!errorAnswer_) setDeadline(core_.limits.writeTimeout);
        }
        return false;  // EPOLLOUT brings the rest
      }
      if (n < 0) {
        closeNow();
        return false;
      }
      std::size_t sent = static_cast<std::size_t>(n);
      for (iovec& v : out_) {
        const std::size_t part = std::min(sent, v.iov_len);
        v.iov_base = static_cast<char*>(v.iov_base) + part;
        v.iov_len -= part;
        sent -= part;
      }
    }
    afterWrite();
    return true;
  }

  void afterWrite() {
    if (errorAnswer_) return lingerThenClose();
    if (!staysOpen_) {
      ::shutdown(fd_.get(), SHUT_WR);
      return closeNow();
    }
    answeredBefore_ = true;
    parser_.reset();
    state_ = State::kReading;
    if (draining_) return closeNow();
    if (buffer_.size() > 0) return;  // a pipelined request is here already
    // The client ended its side and everything it sent has been read and
    // answered: no request can follow.
    if (peerEnded_ && !readReady_) return closeNow();
    if (buffer_.capacity() > kRetainedCapacity) buffer_.shrink_to_fit();
    if (data_.body.capacity() > kRetainedCapacity) std::string().swap(data_.body);
    setDeadline(core_.limits.idleTimeout);
    idle_ = true;
  }

  void lingerThenClose() {
    ::shutdown(fd_.get(), SHUT_WR);
    setDeadline(kLingerTime);
    state_ = State::kLingering;
  }

  // Reads and drops what the client still sends; closes at its end.
  bool stepLinger() {
    if (!readReady_) return false;
    buffer_.clear();
    const auto space = buffer_.prepare(kFirstReadSize);
    const ssize_t n = ::recv(fd_.get(), space.data(), space.size(), 0);
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      readReady_ = false;
      return false;
    }
    closeNow();
    return false;
  }

  void setDeadline(Clock::duration span) {
    const auto now = Clock::now();
    deadline_ = now + span;
    arm(now);
  }

  void arm(Clock::time_point now) {
    if (closed_ || deadline_ == Clock::time_point::max()) return;
    if (timerPending_ && armedAt_ <= deadline_) return;
    armedAt_ = std::min(deadline_, now + core_.limits.tick);
    const uint64_t generation = ++timerGeneration_;
    timerPending_ = true;
    worker_.loop.At(armedAt_, [weak = weak_from_this(), generation] {
      if (auto self = weak.lock()) self->onTimer(generation);
    });
  }

  void onTimer(uint64_t generation) {
    if (generation != timerGeneration_) return;  // a nearer timer took over
    timerPending_ = false;
    if (closed_) return;
    const auto now = Clock::now();
    if (now >= deadline_) return closeNow();  // too slow, or idle too long
    arm(now);
  }

  // Closes the socket; the loop destroys the connection after the current
  // batch of events (or the blocking job holding it lets go).
  void closeNow() {
    if (closed_) return;
    closed_ = true;
    (void)fd_.Close();  // also leaves the epoll set
    auto it = worker_.conns.find(this);
    if (it != worker_.conns.end()) {
      worker_.loop.Retire(std::move(it->second));
      worker_.conns.erase(it);
    }
  }

  Core& core_;
  Worker& worker_;
  sys::Fd fd_;
  State state_ = State::kReading;
  Clock::time_point deadline_ = Clock::time_point::max();  // max: none
  Clock::time_point armedAt_;
  uint64_t timerGeneration_ = 0;
  bool timerPending_ = false;
  beast::flat_buffer buffer_{kMaxBufferBytes};
  RequestData data_;
  std::optional<RequestParser> parser_;
  Request request_;    // views into data_
  Response response_;  // reused: its strings keep their capacity
  std::string head_;   // the serialized status line and header fields
  std::array<iovec, 2> out_{};  // what is left to send: head, body
  bool readReady_ = false;   // the socket may hold bytes not yet read
  bool writeWaits_ = false;    // the current answer waits for EPOLLOUT
  bool staysOpen_ = false;     // of the current answer
  bool errorAnswer_ = false;   // the current answer ends the connection after a linger
  bool continueSent_ = false;  // "100 Continue" went out for the current request
  bool idle_ = false;        // waiting for the first byte of the next request
  bool answeredBefore_ = false;  // a request was answered on this connection
  bool peerEnded_ = false;  // the client closed its side of the stream (EPOLLRDHUP)
  bool draining_ = false;    // Shutdown: close once the current request is answered
  bool closed_ = false;
  bool laterAsked_ = false;  // the running handler took the request's Later
  // While a Later is out: this connection and the Core, kept alive for its
  // answer, and an abort's reason.
  std::shared_ptr<Conn> laterSelf_;
  std::shared_ptr<Core> laterCore_;
  std::string laterReason_;
};

void Listener::OnEvents(uint32_t) { core_.Accept(); }

void Core::Accept() {
  for (int i = 0; i < kAcceptsPerTurn && listenFd.valid(); ++i) {
    sys::Fd fd(::accept4(listenFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or buffers: try again a little later rather
      // than spinning on a listener that stays readable.
      EventLoop& loop = workers[0]->loop;
      loop.Unwatch(listenFd.get());
      listenWatched = false;
      loop.At(Clock::now() + kAcceptRetry, [this] {
        if (!listenFd.valid() || listenWatched) return;
        listenWatched = workers[0]->loop.Watch(listenFd.get(), EPOLLIN, &listener);
        Accept();
      });
      return;
    }
    if (counts->open.fetch_add(1, std::memory_order_relaxed) >= limits.maxConnections) {
      counts->open.fetch_sub(1, std::memory_order_relaxed);
      counts->refused.fetch_add(1, std::memory_order_relaxed);
      const linger reset{1, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      continue;  // closed with a reset as `fd` goes
    }
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Worker& w = *workers[nextWorker++ % workers.size()];
    if (&w == workers[0].get()) {
      Adopt(w, std::move(fd));
      continue;
    }
    // The descriptor travels in an owner, so that a task the loop never
    // runs (it ended first) still closes it and uncounts it.
    struct Pending {
      Pending(sys::Fd f, ConnectionCounts& c) : fd(std::move(f)), counts(c) {}
      Pending(const Pending&) = delete;
      Pending& operator=(const Pending&) = delete;
      sys::Fd fd;
      ConnectionCounts& counts;
      ~Pending() {
        if (fd.valid()) counts.open.fetch_sub(1, std::memory_order_relaxed);
      }
    };
    auto pending = std::make_shared<Pending>(std::move(fd), *counts);
    w.loop.Post([this, &w, pending] { Adopt(w, std::move(pending->fd)); });
  }
}

void Core::Adopt(Worker& w, sys::Fd fd) {
  {
    sys::MutexLock lock(mu);
    if (closed) {
      (void)fd.Close();
      counts->open.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    ++admitted;
  }
  // Not make_shared: the connection's timer keeps a weak reference until it
  // fires (up to a tick after the close), and with one allocation that
  // would keep the whole connection's memory until then.
  const int raw = fd.get();
  std::shared_ptr<Conn> conn(std::make_unique<Conn>(*this, w, std::move(fd)));
  if (!w.loop.Watch(raw, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, conn.get())) return;  // ~Conn closes
  w.conns.emplace(conn.get(), conn);
  conn->Start();
}

void Core::StopAccepting() {
  if (!listenFd.valid()) return;
  (void)listenFd.Close();  // also leaves the epoll set
  listenWatched = false;
}

void Core::Close(bool graceful) {
  {
    sys::MutexLock lock(mu);
    closed = true;
    cv.NotifyAll();
    if (!started) return;  // ListenAndServe returns; nothing runs yet
  }
  workers[0]->loop.Post([this] { StopAccepting(); });
  for (auto& w : workers) {
    w->loop.Post([worker = w.get(), graceful] {
      std::vector<std::shared_ptr<Conn>> live;
      live.reserve(worker->conns.size());
      for (auto& [ptr, conn] : worker->conns) live.push_back(conn);
      for (auto& conn : live) graceful ? conn->BeginShutdown() : conn->Abort();
    });
  }
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<Core> core;
};

Server::Server(std::string address, std::shared_ptr<const Router> router, Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->core = std::make_shared<Core>(std::move(address), std::move(router), options);
}

Server::~Server() {
  Core& c = *impl_->core;
  Close();
  bool started;
  {
    sys::MutexLock lock(c.mu);
    started = c.started;
  }
  if (!started) return;
  // After the closes posted above: every connection is closed when a loop ends.
  for (auto& w : c.workers) w->loop.Quit();
  for (auto& w : c.workers) w->loop.Join();
}

Error Server::ListenAndServe() {
  Core& c = *impl_->core;
  {
    sys::MutexLock lock(c.mu);
    if (c.closed) return serverClosed();
    if (c.serving) return Error("http: Server already serving");
    c.serving = true;
  }
  Result<Listening> listening = Listen(c.address);
  if (!listening) return listening.error();
  sys::MutexLock lock(c.mu);
  c.listenFd = std::move(listening->fd);
  if (c.closed) return serverClosed();  // closed while binding: no thread runs yet
  for (int i = 0; i < c.ioThreads; ++i) {
    auto w = std::make_unique<Worker>();
    if (Error err = w->loop.Init()) return err;
    c.workers.push_back(std::move(w));
  }
  c.listenWatched = c.workers[0]->loop.Watch(c.listenFd.get(), EPOLLIN, &c.listener);
  if (!c.listenWatched) return Error("listen tcp " + c.address + ": epoll_ctl failed");
  c.port.store(listening->port);
  for (auto& w : c.workers) w->loop.Start("http-io");
  c.started = true;
  while (!c.closed) c.cv.Wait(c.mu);
  return serverClosed();
}

int Server::Port() const { return impl_->core->port.load(); }

std::shared_ptr<const ConnectionCounts> Server::Connections() const { return impl_->core->counts; }

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Core& c = *impl_->core;
  c.Close(/*graceful=*/true);
  sys::MutexLock lock(c.mu);
  while (c.admitted != 0 && c.cv.WaitUntil(c.mu, deadline)) {}
  if (c.admitted != 0) return Error("context deadline exceeded");
  return {};
}

void Server::Close() { impl_->core->Close(/*graceful=*/false); }

}  // namespace kestrel::httpserver
