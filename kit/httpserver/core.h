// Core: what a Server shares with its connections and with every blocking
// handler still running: the limits, the router, the counts, the I/O loops
// (Worker) and the listening socket. Private to the server (server.cpp,
// connection.cpp); see server.cpp for the threads, lifetimes and shutdown.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/httpserver/abortnotes.h"
#include "kit/httpserver/conntimer.h"
#include "kit/httpserver/eventloop.h"
#include "kit/httpserver/server.h"
#include "kit/sys/fd.h"
#include "kit/sys/mutex.h"

namespace kestrel::httpserver {

class Conn;
struct Core;

// The limits as the connections use them, fixed when the server is made.
struct Limits {
  explicit Limits(const Options& o);

  const std::uint64_t maxBodyBytes;
  const TimeLimits times;
  const std::size_t maxConnections;
  const ErrorLog errorLog;
  const Clock::duration abortNotePeriod;
};

struct Worker;

// A loop's listening socket, watched by that loop.
class Listener final : public EventLoop::Watcher {
 public:
  Listener(Core& core, Worker& worker) : core_(core), worker_(worker) {}
  void OnEvents(uint32_t) override;

 private:
  Core& core_;
  Worker& worker_;
};

// One I/O thread: its loop, its listening socket and the connections it
// serves (on its thread only).
struct Worker {
  explicit Worker(Core& core) : listener(core, *this) {}
  EventLoop loop;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns;
  sys::Fd listenFd;  // once serving, until StopAccepting
  bool listenWatched = false;
  Listener listener;
};

struct Core : std::enable_shared_from_this<Core> {
  Core(std::string addr, std::shared_ptr<const Router> r, const Options& options)
      : address(std::move(addr)),
        router(std::move(r)),
        limits(options),
        ioThreads(std::max(1, options.ioThreads)),
        threadName(options.threadName),
        loopCpus(options.loopCpus),
        abortNotes(limits.errorLog, limits.abortNotePeriod) {}

  // On `w`'s loop: accepts what waits on its listening socket.
  void Accept(Worker& w);
  void StopAccepting(Worker& w);  // on `w`'s loop
  // On `w`'s loop: takes the connection `fd` (counted in counts->open).
  void Adopt(Worker& w, sys::Fd fd);
  // Marks the server closed; the connections then alive begin an orderly
  // shutdown (graceful) or are closed at once.
  void Close(bool graceful);

  // How far ListenAndServe has gone; closing is a fact of its own, since a
  // server may be closed at every stage.
  enum class Stage {
    kNew,      // not called
    kCalled,   // called: binding, or binding failed
    kRunning,  // the loops run; `workers` is fixed from then on
  };

  const std::string address;
  const std::shared_ptr<const Router> router;
  const Limits limits;
  const int ioThreads;
  const std::string threadName;
  const std::vector<int> loopCpus;

  sys::Mutex mu;
  sys::CondVar cv;                     // `closed` set, or `admitted` back to 0
  bool closed GUARDED_BY(mu) = false;  // Shutdown or Close called: ListenAndServe returns
  Stage stage GUARDED_BY(mu) = Stage::kNew;
  std::size_t admitted GUARDED_BY(mu) = 0;  // connections adopted and not yet destroyed
  std::atomic<int> port{0};
  const std::shared_ptr<ConnectionCounts> counts = std::make_shared<ConnectionCounts>();
  AbortNotes abortNotes;

  std::vector<std::unique_ptr<Worker>> workers;  // last: destroyed first
};

}  // namespace kestrel::httpserver
