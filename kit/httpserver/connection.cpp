// One HTTP connection's state machine (see connection.h).
#include "kit/httpserver/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/beast/http/error.hpp>

#include "kit/httpserver/core.h"
#include "kit/httpserver/response.h"

namespace kestrel::httpserver {
namespace {

// What a connection's read buffer may hold: a header, or the text between
// body pieces (chunk lines, trailer fields, which the parser does not bound
// itself), plus one read. Body bytes pass through to the request's body.
constexpr std::size_t kMaxBufferBytes = kMaxHeaderBytes + 64 * 1024;
// Per-connection buffers grown beyond this by one large request are given
// back before the connection waits for its next request.
constexpr std::size_t kRetainedCapacity = std::size_t{1} << 20;
// What a read offers the socket: little when the buffer is empty (a request
// mostly fits, and a small buffer per connection keeps many connections
// cheap), more while a large request is under way.
constexpr std::size_t kFirstReadSize = 4 * 1024;
constexpr std::size_t kReadSize = 64 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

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

}  // namespace

Conn::Conn(Core& core, Worker& worker, sys::Fd fd)
    : core_(core),
      worker_(worker),
      fd_(std::move(fd)),
      timer_(core.limits.times),
      buffer_(kMaxBufferBytes),
      reader_(core.limits.maxBodyBytes) {
  request_.header = [this](std::string_view name) { return reader_.Data().Header(name); };
  request_.later = [this]() -> Later& { return handOutLater(); };
}

Conn::~Conn() {
  (void)fd_.Close();  // before the count: a connection counted as gone is closed
  core_.counts->open.fetch_sub(1, std::memory_order_relaxed);
  sys::MutexLock lock(core_.mu);
  if (--core_.admitted == 0) core_.cv.NotifyAll();
}

void Conn::Start() {
  // A new connection's wait for its first request counts as reading it.
  await(ConnTimer::Wait::kRequest);
  readReady_ = true;  // the request may be there already: try once
  drive();
}

void Conn::BeginShutdown() {
  draining_ = true;
  if (state_ == State::kIdle) closeNow();
}

void Conn::OnEvents(uint32_t events) {
  if (isClosed()) return;
  // EPOLLOUT needs no note: a write that waits tries again on any event.
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readReady_ = true;
  // The edge may bring the last request and the client's end of stream
  // at once; the read that takes the request then leaves the end unread,
  // and no further edge comes for it.
  if (events & EPOLLRDHUP) peerEnded_ = true;
  drive();
}

void Conn::Answer() {
  worker_.loop.Post([this] { finishLater(false); });
}

void Conn::Abort(std::string_view reason) {
  laterReason_.assign(reason);  // read on the loop, after the post
  worker_.loop.Post([this] { finishLater(true); });
}

// Runs the connection as far as it goes without waiting: for the socket,
// for a handler, or because it closed. One loop rather than calls from
// state to state, so that pipelined requests do not nest.
void Conn::drive() {
  while (!isClosed()) {
    bool more = false;
    switch (state_) {
      case State::kIdle:
      case State::kReading: more = stepRead(); break;
      case State::kWriting:
      case State::kWriteWaits: more = stepWrite(); break;
      case State::kLingering: more = stepLinger(); break;
      case State::kHandling:
      case State::kClosed: more = false; break;
    }
    if (!more) return;
  }
}

// Parses what the buffer holds; reads when it needs more. False when the
// connection must wait.
bool Conn::stepRead() {
  if (state_ == State::kReading) {
    if (!reader_.Begun()) beginRequest();
    if (auto ec = reader_.Parse(buffer_)) {
      onReadError(ec);
      return true;
    }
    if (reader_.Done()) {
      serve();
      return true;
    }
    if (reader_.TakeContinue()) {
      const ssize_t n = ::send(fd_.get(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
      if (n != static_cast<ssize_t>(kContinue.size())) {
        closeNow();
        return false;
      }
    }
  }
  if (!readReady_) return false;
  if (buffer_.size() >= kMaxBufferBytes) {
    onReadError(boost::beast::http::error::buffer_overflow);
    return true;
  }
  const std::size_t want = state_ == State::kIdle ? kFirstReadSize : kReadSize;
  const auto space = buffer_.prepare(std::min(want, kMaxBufferBytes - buffer_.size()));
  const ssize_t n = ::recv(fd_.get(), space.data(), space.size(), 0);
  if (n > 0) {
    buffer_.commit(static_cast<std::size_t>(n));
    state_ = State::kReading;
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

void Conn::beginRequest() {
  // The first request's time runs from the accept (Start).
  if (answeredBefore_) await(ConnTimer::Wait::kRequest);
  reader_.Begin();
}

void Conn::onReadError(boost::system::error_code ec) {
  const ReadFailure failure = AnswerReadError(ec);
  if (failure.status == 0) return closeNow();
  if (failure.status == 413) core_.counts->tooLarge.fetch_add(1, std::memory_order_relaxed);
  writeError(failure.status, failure.text);
}

void Conn::serve() {
  const RequestData& data = reader_.Data();
  const Target target = SplitTarget(data.target);
  request_.method = data.method;
  request_.path = target.path;
  request_.query = target.query;
  request_.body = data.body;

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
    timer_.Suspend();  // the handler's time is its own
    return startBlocking(route->handler, std::move(ticket));
  }
  try {
    route->handler(request_, response_);
  } catch (const std::exception& e) {
    return abortRequest(e.what());  // a Later handed out still comes back
  } catch (...) {
    return abortRequest("unknown exception");
  }
  if (state_ == State::kHandling) {  // the handler took the request's Later
    timer_.Suspend();                // the answer's time is the handler's
    return;
  }
  writeResponse();
}

// The handler aborted its request: no answer, a count, and a note in the
// error log (or a count in the next one, see AbortNotes).
void Conn::abortRequest(std::string_view reason) {
  core_.counts->aborted.fetch_add(1, std::memory_order_relaxed);
  std::string note = "http: aborted ";
  note.append(reader_.Data().method).append(" ").append(request_.path).append(" from ");
  note.append(peerText(fd_.get())).append(": ").append(reason);
  if (auto due = core_.abortNotes.Note(reason, note)) {
    worker_.loop.At(*due, [&notes = core_.abortNotes] { notes.Flush(); });
  }
  closeNow();
}

Later& Conn::handOutLater() {
  state_ = State::kHandling;
  laterSelf_ = shared_from_this();
  laterCore_ = core_.shared_from_this();
  return *this;
}

// On the loop: the Later's answer, or its abort.
void Conn::finishLater(bool aborted) {
  // Released when this call ends, the connection before the Core; the
  // Server holds the Core while its loops run, so this is never the last.
  std::shared_ptr<Core> core = std::move(laterCore_);
  std::shared_ptr<Conn> self = std::move(laterSelf_);
  if (isClosed()) return;
  aborted ? abortRequest(laterReason_) : writeResponse();
  drive();
}

// The handler lives in the Router, which the Core keeps alive as long as
// the job holds the Core. The admission's ticket goes as soon as the
// handler has returned (with the thread, if none can be had).
void Conn::startBlocking(const Handler& handler, std::shared_ptr<void> ticket) {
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
        if (self->isClosed()) return;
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

// The answer goes out at once where the socket takes it whole; the write
// time limit starts only when it does not (stepWrite).
void Conn::writeResponse() {
  if (isClosed()) return;
  const bool bodyless = IsBodyless(response_.status);
  then_ = reader_.KeepAlive() && !draining_ ? AfterAnswer::kNextRequest : AfterAnswer::kClose;
  FormatHead(head_, response_, reader_.Data().version, then_ == AfterAnswer::kNextRequest, bodyless, CurrentHTTPDate());
  startWrite(/*withBody=*/!bodyless && reader_.Data().method != "HEAD");
}

// Answers a request that could not be read whole, then lingers and closes.
void Conn::writeError(int status, std::string_view text) {
  response_.status = status;
  response_.contentType.assign(kDefaultContentType);
  response_.body.assign(text);
  response_.headers.clear();
  then_ = AfterAnswer::kLinger;
  FormatHead(head_, response_, reader_.Data().version, /*staysOpen=*/false, /*bodyless=*/false, CurrentHTTPDate());
  await(ConnTimer::Wait::kAnswerTaken);
  startWrite(/*withBody=*/true);
}

void Conn::startWrite(bool withBody) {
  out_[0] = {head_.data(), head_.size()};
  out_[1] = {withBody ? response_.body.data() : nullptr, withBody ? response_.body.size() : 0};
  state_ = State::kWriting;
}

bool Conn::stepWrite() {
  while (out_[0].iov_len + out_[1].iov_len > 0) {
    msghdr msg{};
    msg.msg_iov = out_[0].iov_len > 0 ? &out_[0] : &out_[1];
    msg.msg_iovlen = out_[0].iov_len > 0 ? 2 : 1;
    const ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (state_ == State::kWriting) {
        state_ = State::kWriteWaits;
        // An error answer's time limit runs from when it was made.
        if (then_ != AfterAnswer::kLinger) await(ConnTimer::Wait::kAnswerTaken);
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

void Conn::afterWrite() {
  if (then_ == AfterAnswer::kLinger) return lingerThenClose();
  if (then_ == AfterAnswer::kClose) {
    ::shutdown(fd_.get(), SHUT_WR);
    return closeNow();
  }
  answeredBefore_ = true;
  reader_.End();
  state_ = State::kReading;
  if (draining_) return closeNow();
  if (buffer_.size() > 0) return;  // a pipelined request is here already
  // The client ended its side and everything it sent has been read and
  // answered: no request can follow.
  if (peerEnded_ && !readReady_) return closeNow();
  if (buffer_.capacity() > kRetainedCapacity) buffer_.shrink_to_fit();
  reader_.ShrinkBody(kRetainedCapacity);
  await(ConnTimer::Wait::kNextRequest);
  state_ = State::kIdle;
}

void Conn::lingerThenClose() {
  ::shutdown(fd_.get(), SHUT_WR);
  await(ConnTimer::Wait::kLinger);
  state_ = State::kLingering;
}

// Reads and drops what the client still sends; closes at its end.
bool Conn::stepLinger() {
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

void Conn::await(ConnTimer::Wait what) {
  if (isClosed()) return;
  if (auto wake = timer_.Await(what, Clock::now())) schedule(*wake);
}

void Conn::schedule(ConnTimer::Wake wake) {
  worker_.loop.At(wake.at, [weak = weak_from_this(), generation = wake.generation] {
    if (auto self = weak.lock()) self->onTimer(generation);
  });
}

void Conn::onTimer(uint64_t generation) {
  if (isClosed()) return;
  const ConnTimer::Firing firing = timer_.Fire(generation, Clock::now());
  if (firing.expired) return closeNow();  // too slow, or idle too long
  if (firing.next) schedule(*firing.next);
}

// Closes the socket; the loop destroys the connection after the current
// batch of events (or the blocking job holding it lets go).
void Conn::closeNow() {
  if (isClosed()) return;
  state_ = State::kClosed;
  (void)fd_.Close();  // also leaves the epoll set
  auto it = worker_.conns.find(this);
  if (it != worker_.conns.end()) {
    worker_.loop.Retire(std::move(it->second));
    worker_.conns.erase(it);
  }
}

}  // namespace kestrel::httpserver
