// The orderly shutdown: wait for SIGINT, SIGTERM or the buffer's size limit,
// then report unready on "/ready" and give load balancers the unready grace
// to take the instance out of service while the
// listener still serves, then stop the failover loop, the HTTP listener and
// the dispatcher, and wait for the sends in flight. One 5-second deadline
// bounds the wait for the failover loop and the HTTP shutdown together; the
// sends in flight then get a grace of kSendGrace, after which those still
// open are given up: their events stay in the buffer, unsettled, and are
// sent at the next start. So a stop lasts at most about 8 seconds after the
// unready grace, whatever the state of Kafka.
//
// RunShutdown is the sequence; it reaches the components only through
// ShutdownSteps, one operation per step, so that its order and its time
// limits are checked without a process (shutdown_test.cpp).
// ListenForSignals runs it on the service's own components.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "cmd/kestreld/signals.h"
#include "internal/buffer/buffer.h"
#include "internal/coord/coord.h"
#include "internal/dispatcher/drain.h"
#include "kit/httpserver/server.h"
#include "kit/logger/logger.h"
#include "kit/result/result.h"

namespace kestrel::kestreld {

inline constexpr std::chrono::seconds kShutdownDeadline{5};
inline constexpr std::chrono::seconds kSendGrace{3};

// The steps of the stop, in the order RunShutdown takes them.
class ShutdownSteps {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~ShutdownSteps() = default;

  // Blocks until a signal is pending or the size limit is reached; both
  // lead to the same stop, so the cause is not reported.
  virtual void WaitForReason() = 0;
  // "/ready" answers 503 from now on, on both listeners.
  virtual void MarkUnready() = 0;
  // Waits the unready grace, while the listener still serves, so that
  // load balancers probing "/ready" stop sending before it closes.
  virtual void AwaitUnreadyGrace() = 0;
  // STOPPING=1 to the service manager.
  virtual void NotifyStopping() = 0;
  // Raises `stop`: the watchdog ends, the monitor ends its batch.
  virtual void RaiseStop() = 0;
  // Takes the monitor's hand-over (`monitorDone`); false when it did not
  // come before the deadline.
  virtual bool AwaitMonitor(TimePoint deadline) = 0;
  // The HTTP server's graceful shutdown, and the forced close after it
  // failed.
  virtual Error ShutdownServer(TimePoint deadline) = 0;
  virtual void CloseServer() = 0;
  // Dispatcher::StopIntake: no send starts any more.
  virtual void StopIntake() = 0;
  // The buffer's FreeSubscribe: returns once its delivery task has ended.
  virtual void FreeSubscribe() = 0;
  // Dispatcher::WaitIdleUntil: the sends still open at the deadline.
  virtual int32_t AwaitSends(TimePoint deadline) = 0;
  // Dispatcher::Abandon: the sends still open give up.
  virtual void AbandonSends() = 0;
  // Dispatcher::WaitIdle: returns once no send is open.
  virtual void AwaitAllSends() = 0;
  // The buffer's Sync: under a sync policy the buffer stores what the
  // settles reached (so a start after the stop sends nothing again) and the
  // last appends; nothing under none.
  virtual Error SyncBuffer() = 0;
};

// The stop: the reason, the unready mark, STOPPING=1, the unready grace, the deadline (kShutdownDeadline from
// now), `stop`, the monitor's hand-over, the HTTP shutdown (else the forced
// close), StopIntake before FreeSubscribe (it frees the delivery task held
// for a slot), the grace for the sends (kSendGrace from then), Abandon if
// sends are still open, the wait for the rest, and the buffer's last sync.
// Its warnings go to `log`.
void RunShutdown(ShutdownSteps& steps, const logger::Logger& log);

// The service's components for the stop.
struct ShutdownDeps {
  httpserver::Server& server;
  const logger::Logger& log;
  SignalQueue& signals;
  coord::OneShot& stop;
  coord::Rendezvous& monitorDone;
  coord::OneShot& sizeLimitReached;
  dispatcher::Drain& dispatcher;
  buffer::Buffer& buffer;
  // Marks the instance unready ("/ready" answers 503).
  std::function<void()> markUnready;
  std::chrono::nanoseconds unreadyGrace{0};  // the settings' unready grace
};

// Waits for the reason to stop and runs RunShutdown on the service's
// components; returns once the sends in flight are over.
void ListenForSignals(ShutdownDeps deps);

}  // namespace kestrel::kestreld
