// Conn: one HTTP connection, from its accept to its close, on the one loop
// that adopted it. Private to the server.
//
// States. kIdle: waiting for the first bytes of a request, nothing
// buffered, none begun (what Shutdown closes at once). kReading: a request
// under way. kHandling: a blocking route's handler runs on a thread of its
// own, or a Later is out; the loop neither reads the next request nor
// writes (the handler's result is posted back). kWriting, then kWriteWaits
// once the socket could not take the answer whole (the write time limit
// starts there). kLingering: after an error answer, what the client still
// sends is read and dropped until the linger ends. kClosed: the socket is
// closed; the connection waits to be destroyed. What an answer leads to
// (the next request, a close, a linger) is fixed when the answer is made.
//
// I/O. Sockets are non-blocking and watched edge-triggered for reading and
// writing from the accept on (one epoll_ctl per connection). A read that
// fills less than the space offered, or fails with EAGAIN, means the socket
// is drained; the next arrival brings a new edge. So a request costs one
// recv and one sendmsg in the common case: the answer is written at once,
// and only a write the socket cannot take whole waits for EPOLLOUT.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "kit/httpserver/conntimer.h"
#include "kit/httpserver/eventloop.h"
#include "kit/httpserver/request.h"
#include "kit/httpserver/server.h"
#include "kit/sys/fd.h"

namespace kestrel::httpserver {

struct Core;
struct Worker;

class Conn final : public EventLoop::Watcher, public Later, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Core& core, Worker& worker, sys::Fd fd);
  ~Conn() override;

  // On the loop, like everything below but Later's.
  void Start();
  // Shutdown: closes an idle connection now, the others once answered.
  void BeginShutdown();
  void Abort() { closeNow(); }
  void OnEvents(uint32_t events) override;

  // Later, from any thread. The task captures only the address: the
  // connection keeps itself alive until it has run (laterSelf_).
  void Answer() override;
  void Abort(std::string_view reason) override;

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kWriteWaits, kLingering, kClosed };
  // What follows the answer going out.
  enum class AfterAnswer {
    kNextRequest,  // the connection stays open
    kClose,        // it ends its side and closes
    kLinger,       // an error answer: it lingers, then closes
  };

  bool isClosed() const { return state_ == State::kClosed; }
  void drive();
  bool stepRead();
  void beginRequest();
  void onReadError(boost::system::error_code ec);
  void serve();
  void abortRequest(std::string_view reason);
  Later& handOutLater();
  void finishLater(bool aborted);
  void startBlocking(const Handler& handler, std::shared_ptr<void> ticket);
  void writeResponse();
  void writeError(int status, std::string_view text);
  void startWrite(bool withBody);
  bool stepWrite();
  void afterWrite();
  void lingerThenClose();
  bool stepLinger();
  void await(ConnTimer::Wait what);
  void schedule(ConnTimer::Wake wake);
  void onTimer(uint64_t generation);
  void closeNow();

  Core& core_;
  Worker& worker_;
  sys::Fd fd_;
  State state_ = State::kIdle;
  AfterAnswer then_ = AfterAnswer::kNextRequest;  // of the current answer
  ConnTimer timer_;
  boost::beast::flat_buffer buffer_;
  RequestReader reader_;
  Request request_;              // views into the reader's RequestData
  Response response_;            // reused: its strings keep their capacity
  std::string head_;             // the serialized status line and header fields
  std::array<iovec, 2> out_{};   // what is left to send: head, body
  bool readReady_ = false;       // the socket may hold bytes not yet read
  bool answeredBefore_ = false;  // a request was answered on this connection
  bool peerEnded_ = false;       // the client closed its side of the stream (EPOLLRDHUP)
  bool draining_ = false;        // Shutdown: close once the current request is answered
  // While a Later is out: this connection and the Core, kept alive for its
  // answer, and an abort's reason.
  std::shared_ptr<Conn> laterSelf_;
  std::shared_ptr<Core> laterCore_;
  std::string laterReason_;
};

}  // namespace kestrel::httpserver
