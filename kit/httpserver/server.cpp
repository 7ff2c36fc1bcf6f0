// Server: HTTP/1.1 on Beast's parser over our own epoll loops. Beast stays
// inside the server's own files (server, connection, request, response); everything
// else sees server.h. Here: the Core's accepting, adopting and closing, and
// the Server over it. A connection's life is in connection.h, its time
// limits in conntimer.h.
//
// Threads. `ioThreads` event loops (eventloop.h), one thread each. Every
// loop waits on the one listening socket (through a descriptor of its own,
// EPOLLEXCLUSIVE): a connection wakes one waiting loop, which accepts it and
// keeps it. So no loop accepts for the others (one accepting loop dealing
// connections out served half the new connections per second at 8 loops),
// a loop busy with its connections leaves new ones to a loop that waits,
// and a second process started on the same port still fails to bind
// (SO_REUSEPORT, one socket per loop, would have let it in beside us). A
// connection lives on its loop from its first byte to its close: its state is touched on that thread only, with no lock
// and no hand-over on a request's way, except that a blocking route's
// handler runs on a detached thread of its own while the connection waits
// (its state is kHandling then, so the loop neither reads the request nor
// writes the response); the handler's result is posted back to the loop.
// A request whose handler asked for a Later waits in kHandling the same way,
// with no thread of its own; whoever finishes the Later posts the answer
// back to the loop (one task, capturing only the connection's address).
//
// Lifetime. `Core` holds the loops and is shared by the Server and by every
// blocking handler still running, so a handler that outlives the Server
// can still post its (then ignored) result. A connection with a Later out
// holds itself and the Core until the Later's answer has run on its loop. A
// loop owns its connections (shared pointers in its map, so that a blocking
// job can hold one too); a connection closes itself, leaves the map and is
// retired to the loop, which destroys it once the current batch of events
// has been handled. Members of Core that connections touch in their
// destructor are declared before the loops, which destroy any connection
// still pending first.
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

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "kit/httpserver/connection.h"
#include "kit/httpserver/core.h"
#include "kit/httpserver/listen.h"
#include "kit/sys/errnotext.h"
#include "kit/sys/fd.h"
#include "kit/sys/mutex.h"
#include "kit/sys/stderrline.h"

namespace kestrel::httpserver {
namespace {

// Connections the listener accepts in one turn before the loop looks at
// its other descriptors.
constexpr int kAcceptsPerTurn = 64;
// The pause before accepting again after accept failed for want of
// descriptors or memory.
constexpr auto kAcceptRetry = std::chrono::milliseconds(10);
// Every loop waits on the listening socket; a connection wakes one of the
// loops waiting, and that loop accepts it and serves it.
constexpr uint32_t kListenEvents = EPOLLIN | EPOLLEXCLUSIVE;

Error serverClosed() { return Error("http: Server closed"); }

void logToStderr(std::string_view text, uint64_t requests) {
  sys::StderrLine(requests == 1 ? std::string(text)
                                : std::string(text) + " (" + std::to_string(requests) + " requests)");
}

}  // namespace

Limits::Limits(const Options& o)
    : maxBodyBytes(o.maxBodyBytes),
      times(o),
      maxConnections(std::max<std::size_t>(1, o.maxConnections)),
      errorLog(o.errorLog ? o.errorLog : ErrorLog(logToStderr)),
      abortNotePeriod(ClampedSpan(o.abortNotePeriod)) {}

void Listener::OnEvents(uint32_t) { core_.Accept(worker_); }

void Core::Accept(Worker& self) {
  for (int i = 0; i < kAcceptsPerTurn && self.listenFd.valid(); ++i) {
    sys::Fd fd(::accept4(self.listenFd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or buffers: try again a little later rather
      // than spinning on a listener that stays readable.
      self.loop.Unwatch(self.listenFd.get());
      self.listenWatched = false;
      self.loop.At(Clock::now() + kAcceptRetry, [this, &self] {
        if (!self.listenFd.valid() || self.listenWatched) return;
        self.listenWatched = self.loop.Watch(self.listenFd.get(), kListenEvents, &self.listener);
        Accept(self);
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
    Adopt(self, std::move(fd));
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

void Core::StopAccepting(Worker& w) {
  if (!w.listenFd.valid()) return;
  // Out of the epoll set before the close: the registration would outlive
  // this descriptor while the other loops' duplicates keep the socket open,
  // and wake this loop for connections it no longer takes.
  if (w.listenWatched) w.loop.Unwatch(w.listenFd.get());
  (void)w.listenFd.Close();
  w.listenWatched = false;
}

void Core::Close(bool graceful) {
  {
    sys::MutexLock lock(mu);
    closed = true;
    cv.NotifyAll();
    if (stage != Stage::kRunning) return;  // ListenAndServe returns; nothing runs yet
  }
  for (auto& w : workers) {
    w->loop.Post([this, worker = w.get(), graceful] {
      StopAccepting(*worker);
      std::vector<std::shared_ptr<Conn>> live;
      live.reserve(worker->conns.size());
      for (auto& [ptr, conn] : worker->conns) live.push_back(conn);
      for (auto& conn : live) graceful ? conn->BeginShutdown() : conn->Abort();
    });
  }
}

struct Server::Impl {
  std::shared_ptr<Core> core;
};

Server::Server(std::string address, std::shared_ptr<const Router> router, const Options& options)
    : impl_(std::make_unique<Impl>()) {
  impl_->core = std::make_shared<Core>(std::move(address), std::move(router), options);
}

Server::~Server() {
  Core& c = *impl_->core;
  Close();
  bool started;
  {
    sys::MutexLock lock(c.mu);
    started = c.stage == Core::Stage::kRunning;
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
    if (c.stage != Core::Stage::kNew) return Error("http: Server already serving");
    c.stage = Core::Stage::kCalled;
  }
  Result<Listening> listening = Listen(c.address);
  if (!listening) return listening.error();
  sys::MutexLock lock(c.mu);
  if (c.closed) return serverClosed();  // closed while binding: no thread runs yet
  for (int i = 0; i < c.ioThreads; ++i) {
    auto w = std::make_unique<Worker>(c);
    if (Error err = w->loop.Init()) return err;
    // Every loop watches a descriptor of its own for the one listening
    // socket, so that each closes its own when it stops accepting.
    w->listenFd =
        i == 0 ? std::move(listening->fd) : sys::Fd(::fcntl(c.workers[0]->listenFd.get(), F_DUPFD_CLOEXEC, 0));
    if (!w->listenFd.valid()) return Error("listen tcp " + c.address + ": dup: " + sys::LibcErrnoText(errno));
    w->listenWatched = w->loop.Watch(w->listenFd.get(), kListenEvents, &w->listener);
    if (!w->listenWatched) return Error("listen tcp " + c.address + ": epoll_ctl failed");
    c.workers.push_back(std::move(w));
  }
  c.port.store(listening->port);
  for (std::size_t i = 0; i < c.workers.size(); ++i) {
    c.workers[i]->loop.Start(c.threadName.c_str(), c.loopCpus.empty() ? -1 : c.loopCpus[i % c.loopCpus.size()]);
  }
  c.stage = Core::Stage::kRunning;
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
