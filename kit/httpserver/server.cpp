// Server: HTTP/1.1 on Boost.Beast and Asio. The only translation unit of the
// service that compiles Beast; everything else sees server.h.
//
// Threads. `ioThreads` threads run one io_context. Every connection owns a
// strand (its socket's executor): all of a connection's state is touched on
// that strand only, except that a blocking route's handler runs on a
// detached thread of its own while the connection waits (it has no
// operation outstanding then, so nothing else reads the request or writes
// the response). The handler's result is posted back to the strand.
//
// Lifetime. `Core` holds the io_context and is shared by the Server and by
// every blocking handler still running, so a handler that outlives the
// Server can still post its (then ignored) result. Connections hold a plain
// reference to their Core: they live only inside the io_context's handlers
// or a blocking job, both of which end before the Core does. Members of Core
// that connections touch in their destructor are declared before the
// io_context, which destroys any pending handler (and so connection) first.
//
// Deadlines. Each connection has one deadline for what it waits for now:
// its request (readTimeout), its next request (idleTimeout), the client
// taking its answer (writeTimeout); none while a handler runs. Moving the
// deadline is a plain store. One timer per connection wakes at the deadline
// or one tick (the shortest of the three spans) from when it was armed,
// whichever comes first, and re-arms itself while the deadline lies ahead.
// Every deadline the request path sets is at least a tick away, so an armed
// timer never fires late and is never re-armed per request; only the
// shorter linger after an error answer cancels and re-arms it.
//
// Connection bound. `counts->open` is raised at accept, before anything is
// made for the connection, and lowered when the connection is destroyed; an
// accept that would pass `maxConnections` lowers it again and closes the
// socket at once (a reset: no answer, no TIME_WAIT kept here). Two atomic
// operations per connection, no lock.
//
// Shutdown. The registry `conns` (under `mu`) holds every admitted
// connection. A connection is idle while it waits, with an empty read
// buffer, for the first bytes of its next request; Shutdown closes idle ones
// and marks the others to close after their response. Shutdown then waits
// until the registry is empty; Close closes every socket at once.
#include "kit/httpserver/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "kit/clock/plainstamp.h"

namespace kestrel::httpserver {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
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
// What an idle connection reads at once; the rest of a larger request follows
// through the parser's own reads.
constexpr std::size_t kIdleReadSize = 16 * 1024;
// How long a connection answered with an error keeps reading (and dropping)
// what the client still sends, so that the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

Error ServerClosed() { return Error("http: Server closed"); }

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted at most once a second per thread.
std::string_view HttpDate() {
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

void AppendNumber(std::string& out, std::uint64_t v) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string EndpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

Clock::duration Span(std::chrono::nanoseconds span) {
  return std::chrono::duration_cast<Clock::duration>(
      std::clamp<std::chrono::nanoseconds>(span, std::chrono::nanoseconds(1), kLongestSpan));
}

void LogToStderr(std::string_view text) {
  std::string line = clock::PlainStamp();
  line.append(" ").append(text).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The limits as the connections use them, fixed when the server is made.
struct Limits {
  explicit Limits(const Options& o)
      : maxBodyBytes(o.maxBodyBytes),
        readTimeout(Span(o.readTimeout)),
        idleTimeout(Span(o.idleTimeout)),
        writeTimeout(Span(o.writeTimeout)),
        maxConnections(std::max<std::size_t>(1, o.maxConnections)),
        tick(std::min({readTimeout, idleTimeout, writeTimeout})),
        errorLog(o.errorLog ? o.errorLog : ErrorLog(LogToStderr)) {}

  const std::uint64_t maxBodyBytes;
  const Clock::duration readTimeout;
  const Clock::duration idleTimeout;
  const Clock::duration writeTimeout;
  const std::size_t maxConnections;
  const Clock::duration tick;  // no deadline of the request path is nearer
  const ErrorLog errorLog;
};

// One request's text, kept per connection and refilled in place so that
// keep-alive traffic stops allocating once the strings have grown.
struct RequestData {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // first `field_count` are live
  std::size_t field_count = 0;
  std::string body;
  int version = 11;
  bool expect_continue = false;

  void Reset() {
    method.clear();
    target.clear();
    field_count = 0;
    body.clear();
    version = 11;
    expect_continue = false;
  }

  std::string_view Header(std::string_view name) const {
    for (std::size_t i = 0; i < field_count; ++i) {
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
  void on_field_impl(http::field name, beast::string_view name_text, beast::string_view value,
                     error_code&) override {
    if (name == http::field::expect && beast::iequals(value, "100-continue")) {
      data_.expect_continue = true;
    }
    if (data_.field_count == data_.fields.size()) data_.fields.emplace_back();
    auto& f = data_.fields[data_.field_count++];
    f.first.assign(name_text.data(), name_text.size());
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

class Conn;

struct Core : std::enable_shared_from_this<Core> {
  Core(std::string addr, std::shared_ptr<const Router> r, const Options& options)
      : address(std::move(addr)),
        router(std::move(r)),
        limits(options),
        ioThreads(std::max(1, options.ioThreads)),
        ioc(ioThreads),
        acceptor(net::make_strand(ioc)),
        retry(acceptor.get_executor()) {}

  Error Listen();
  Error TryListen(const tcp::endpoint& ep, bool dual_stack, bool& open_failed);
  void Accept();  // on the acceptor's strand
  void OnAccept(error_code ec, tcp::socket socket);
  void StopAccepting() {  // on the acceptor's strand
    error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
  }
  // Marks the server closed and returns the connections then alive.
  std::vector<std::shared_ptr<Conn>> Close();

  const std::string address;
  const std::shared_ptr<const Router> router;
  const Limits limits;
  const int ioThreads;

  std::mutex mu;
  std::condition_variable cv;  // `closed` set, or `conns` emptied
  bool closed = false;         // Shutdown or Close called: ListenAndServe returns
  bool serving = false;        // ListenAndServe was called
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;  // admitted, not yet destroyed
  std::atomic<int> port{0};
  const std::shared_ptr<ConnectionCounts> counts = std::make_shared<ConnectionCounts>();

  net::io_context ioc;
  tcp::acceptor acceptor;  // after listening, used on its strand only
  net::steady_timer retry;  // spaces accept retries after errors such as EMFILE
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;  // joined by ~Server
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Core& core, tcp::socket socket)
      : core_(core), socket_(std::move(socket)), timer_(socket_.get_executor()) {
    request_.header = [this](std::string_view name) { return data_.Header(name); };
  }

  ~Conn() {
    core_.counts->open.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lock(core_.mu);
    if (core_.conns.erase(this) && core_.conns.empty()) core_.cv.notify_all();
  }

  // These three may be called from any thread.
  void Start() {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
  }
  void BeginShutdown() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      self->draining_ = true;
      if (self->idle_) self->closeNow();
    });
  }
  void Abort() {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
  }

 private:
  void waitForRequest() {
    if (closed_) return;
    if (draining_) return closeNow();
    if (buffer_.size() > 0) return readRequest();  // pipelined request already here
    if (buffer_.capacity() > kRetainedCapacity) buffer_.shrink_to_fit();
    if (data_.body.capacity() > kRetainedCapacity) std::string().swap(data_.body);
    // A new connection's wait for its first request counts as reading it.
    setDeadline(kept_alive_ ? core_.limits.idleTimeout : core_.limits.readTimeout);
    // Idle until the first bytes arrive. A read, unlike a readiness wait,
    // cannot end spuriously while nothing came (epoll may report stale
    // readiness), so idle means idle when Shutdown looks.
    idle_ = true;
    socket_.async_read_some(buffer_.prepare(kIdleReadSize),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->idle_ = false;
                              if (ec || self->closed_) return self->closeNow();
                              self->buffer_.commit(n);
                              self->readRequest();
                            });
  }

  void readRequest() {
    if (kept_alive_) setDeadline(core_.limits.readTimeout);
    parser_.emplace(data_, core_.limits.maxBodyBytes);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(error_code ec) {
    if (closed_) return;
    if (ec) return onReadError(ec);
    if (parser_->is_done()) return serve();
    if (data_.expect_continue && data_.version >= 11) {
      net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](error_code ec, std::size_t) {
                         if (ec) return self->closeNow();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (self->closed_) return;
                       if (ec) return self->onReadError(ec);
                       self->serve();
                     });
  }

  void onReadError(error_code ec) {
    if (ec == http::error::body_limit) return writeError(413, "413 Request Entity Too Large");
    if (ec == http::error::header_limit) {
      return writeError(431, "431 Request Header Fields Too Large");
    }
    bool malformed = ec.category() == make_error_code(http::error::bad_method).category() &&
                     ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (malformed) return writeError(400, "400 Bad Request");
    closeNow();  // peer closed or the socket failed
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
    try {
      route->handler(request_, response_);
    } catch (const std::exception& e) {
      return abortRequest(e.what());
    } catch (...) {
      return abortRequest("unknown exception");
    }
    writeResponse();
  }

  // The handler aborted its request: no answer, and a note in the error log.
  void abortRequest(std::string_view reason) {
    error_code ec;
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    std::string note = "http: aborted ";
    note.append(data_.method).append(" ").append(request_.path).append(" from ");
    note.append(ec ? std::string("an unknown client") : EndpointText(peer));
    note.append(": ").append(reason);
    try {
      core_.limits.errorLog(note);
    } catch (...) {
      // The note is lost; the connection still goes.
    }
    closeNow();
  }

  // The handler lives in the Router, which the Core keeps alive as long as
  // the job holds the Core. The admission's ticket goes as soon as the
  // handler has returned (with the thread, if none can be had).
  void startBlocking(const Handler& handler, std::shared_ptr<void> ticket) {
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
        net::post(self->socket_.get_executor(), [self, aborted = std::move(aborted)] {
          if (self->closed_) return;
          aborted ? self->abortRequest(*aborted) : self->writeResponse();
        });
        // The connection goes before the Core: the Core's last owner may
        // be this thread, and destroying it destroys the io_context.
        self.reset();
        core.reset();
      }).detach();
    } catch (const std::system_error&) {
      closeNow();  // no thread to be had
    }
  }

  void appendHead(bool keep_alive, bool bodyless) {
    const int status = response_.status;
    head_.clear();
    head_.append(data_.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    AppendNumber(head_, static_cast<std::uint64_t>(status));
    head_.push_back(' ');
    if (http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown) {
      head_.append("status code ");
      AppendNumber(head_, static_cast<std::uint64_t>(status));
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
      AppendNumber(head_, response_.body.size());
      head_.append("\r\n");
    }
    head_.append("Date: ").append(HttpDate()).append("\r\n");
    if (!keep_alive) {
      head_.append("Connection: close\r\n");
    } else if (data_.version == 10) {
      head_.append("Connection: keep-alive\r\n");
    }
    head_.append("\r\n");
  }

  void writeResponse() {
    if (closed_) return;
    const int status = response_.status;
    const bool bodyless = status / 100 == 1 || status == 204 || status == 304;
    const bool keep_alive = parser_->keep_alive() && !draining_;
    setDeadline(core_.limits.writeTimeout);
    appendHead(keep_alive, bodyless);
    std::array<net::const_buffer, 2> out{net::buffer(head_), net::const_buffer()};
    if (!bodyless && data_.method != "HEAD") out[1] = net::buffer(response_.body);
    net::async_write(socket_, out,
                     [self = shared_from_this(), keep_alive](error_code ec, std::size_t) {
                       if (ec) return self->closeNow();
                       if (!keep_alive) {
                         error_code ignored;
                         self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                         return self->closeNow();
                       }
                       self->kept_alive_ = true;
                       self->waitForRequest();
                     });
  }

  // Answers a request that could not be read whole, then closes.
  void writeError(int status, std::string_view text) {
    response_.status = status;
    response_.contentType.assign(kDefaultContentType);
    response_.body.assign(text);
    response_.headers.clear();
    setDeadline(core_.limits.writeTimeout);
    appendHead(/*keep_alive=*/false, /*bodyless=*/false);
    std::array<net::const_buffer, 2> out{net::buffer(head_), net::buffer(response_.body)};
    net::async_write(socket_, out, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      self->lingerThenClose();
    });
  }

  void lingerThenClose() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    setDeadline(kLingerTime);
    drain();
  }

  void drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(64 * 1024),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec || self->closed_) return self->closeNow();
                              self->drain();
                            });
  }

  void setDeadline(Clock::duration span) {
    const auto now = Clock::now();
    deadline_ = now + span;
    arm(now);
  }

  void arm(Clock::time_point now) {
    if (closed_ || deadline_ == Clock::time_point::max()) return;
    if (timer_waits_ > 0 && armed_at_ <= deadline_) return;
    armed_at_ = std::min(deadline_, now + core_.limits.tick);
    timer_.expires_at(armed_at_);  // a pending wait ends as cancelled
    ++timer_waits_;
    timer_.async_wait([self = shared_from_this()](error_code) { self->onTimer(); });
  }

  void onTimer() {
    --timer_waits_;
    if (closed_ || timer_waits_ > 0) return;  // closed, or a newer wait is pending
    const auto now = Clock::now();
    if (now >= deadline_) return closeNow();  // too slow, or idle too long
    arm(now);
  }

  // Outstanding operations complete with an error and start nothing new;
  // the timer lets go of the connection at once.
  void closeNow() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
  }

  Core& core_;
  tcp::socket socket_;  // its executor is this connection's strand
  net::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // max: none
  Clock::time_point armed_at_;
  int timer_waits_ = 0;
  beast::flat_buffer buffer_{kMaxBufferBytes};
  RequestData data_;
  std::optional<RequestParser> parser_;
  Request request_;    // views into data_
  Response response_;  // reused: its strings keep their capacity
  std::string head_;   // the serialized status line and header fields
  bool idle_ = false;      // waiting for the first byte of the next request
  bool kept_alive_ = false;  // a request was answered on this connection
  bool draining_ = false;  // Shutdown: close once the current request is answered
  bool closed_ = false;
};

Error Core::TryListen(const tcp::endpoint& ep, bool dual_stack, bool& open_failed) {
  error_code ec;
  open_failed = false;
  auto fail = [&](const char* op) {
    error_code ignored;
    acceptor.close(ignored);
    return Error("listen tcp " + EndpointText(ep) + ": " + op + ": " + LowerFirst(ec.message()));
  };
  acceptor.open(ep.protocol(), ec);
  if (!ec && dual_stack) acceptor.set_option(net::ip::v6_only(false), ec);
  if (ec) {
    open_failed = true;
    return fail("socket");
  }
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  port.store(acceptor.local_endpoint(ec).port());
  return {};
}

Error Core::Listen() {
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

  tcp::resolver resolver(ioc);
  error_code ec;
  bool open_failed = false;
  if (host.empty()) {
    // Every interface: one dual-stack socket, or IPv4 alone on a host
    // without IPv6.
    auto numeric = resolver.resolve("0.0.0.0", service, tcp::resolver::numeric_host, ec);
    if (ec) return Error("listen tcp: lookup port " + service + ": " + ec.message());
    const auto p = numeric.begin()->endpoint().port();
    Error err = TryListen(tcp::endpoint(net::ip::address_v6::any(), p), true, open_failed);
    if (err && open_failed) err = TryListen(tcp::endpoint(net::ip::address_v4::any(), p), false, open_failed);
    return err;
  }
  auto results = resolver.resolve(host, service, tcp::resolver::flags(), ec);
  if (ec) return Error("listen tcp: lookup " + address + ": " + ec.message());
  // IPv4 first, as "localhost" is most often meant as 127.0.0.1.
  std::vector<tcp::endpoint> candidates;
  for (const auto& r : results) candidates.push_back(r.endpoint());
  std::stable_partition(candidates.begin(), candidates.end(),
                        [](const tcp::endpoint& e) { return e.address().is_v4(); });
  Error first;
  for (const auto& ep : candidates) {
    Error err = TryListen(ep, false, open_failed);
    if (!err) return {};
    if (!first) first = err;
  }
  return first ? first : Error("listen tcp: lookup " + host + ": no addresses");
}

void Core::Accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Core::OnAccept(error_code ec, tcp::socket socket) {
  if (!acceptor.is_open()) return;  // closed by Shutdown or Close
  if (ec) {
    // Out of descriptors or buffers, or an aborted handshake: try again a
    // little later rather than spinning.
    retry.expires_after(std::chrono::milliseconds(10));
    retry.async_wait([this](error_code e) {
      if (!e && acceptor.is_open()) Accept();
    });
    return;
  }
  error_code ignored;
  if (counts->open.fetch_add(1, std::memory_order_relaxed) >= limits.maxConnections) {
    counts->open.fetch_sub(1, std::memory_order_relaxed);
    counts->refused.fetch_add(1, std::memory_order_relaxed);
    socket.set_option(net::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    return Accept();
  }
  socket.set_option(tcp::no_delay(true), ignored);
  auto conn = std::make_shared<Conn>(*this, std::move(socket));
  bool admitted = false;
  {
    std::lock_guard lock(mu);
    if (!closed) {
      conns.emplace(conn.get(), conn);
      admitted = true;
    }
  }
  if (admitted) conn->Start();
  Accept();
}

std::vector<std::shared_ptr<Conn>> Core::Close() {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
    live.reserve(conns.size());
    for (auto& [ptr, weak] : conns) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  net::post(acceptor.get_executor(), [this] { StopAccepting(); });
  return live;  // dropped by the caller outside `mu`: ~Conn takes it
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
  (void)Close();  // nobody is left to hear of a failure
  // With every socket closed and the acceptor gone, the threads run out of
  // work once the last completion handler has run.
  c.work.reset();
  for (auto& t : c.threads) {
    if (t.joinable()) t.join();
  }
}

Error Server::ListenAndServe() {
  Core& c = *impl_->core;
  {
    std::lock_guard lock(c.mu);
    if (c.closed) return ServerClosed();
    if (c.serving) return Error("http: Server already serving");
    c.serving = true;
  }
  if (Error err = c.Listen()) return err;
  {
    std::unique_lock lock(c.mu);
    if (c.closed) {  // closed while binding: no thread runs yet
      error_code ignored;
      c.acceptor.close(ignored);
      return ServerClosed();
    }
    c.work.emplace(c.ioc.get_executor());
    for (int i = 0; i < c.ioThreads; ++i) c.threads.emplace_back([&c] { c.ioc.run(); });
    net::post(c.acceptor.get_executor(), [&c] { c.Accept(); });
    c.cv.wait(lock, [&c] { return c.closed; });
  }
  return ServerClosed();
}

int Server::Port() const { return impl_->core->port.load(); }

std::shared_ptr<const ConnectionCounts> Server::Connections() const { return impl_->core->counts; }

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Core& c = *impl_->core;
  for (auto& conn : c.Close()) conn->BeginShutdown();
  std::unique_lock lock(c.mu);
  if (!c.cv.wait_until(lock, deadline, [&c] { return c.conns.empty(); })) {
    return Error("context deadline exceeded");
  }
  return {};
}

Error Server::Close() {
  for (auto& conn : impl_->core->Close()) conn->Abort();
  return {};
}

}  // namespace kestrel::httpserver
