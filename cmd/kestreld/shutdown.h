// The orderly shutdown: wait for SIGINT, SIGTERM or the buffer's size limit,
// then stop the failover loop, the HTTP listener and the dispatcher, and
// wait for the sends in flight. One 5-second deadline bounds the wait for the
// failover loop and the HTTP shutdown together; the sends in flight then get
// a grace of kSendGrace, after which those still open are given up: their
// events stay in the buffer, unsettled, and are sent at the next start. So a
// stop lasts at most about 8 seconds, whatever the state of Kafka.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "cmd/kestreld/signals.h"
#include "internal/coord/coord.h"
#include "kit/httpserver/server.h"
#include "kit/logger/logger.h"

namespace kestrel::kestreld {

inline constexpr std::chrono::seconds kShutdownDeadline{5};
inline constexpr std::chrono::seconds kSendGrace{3};

struct ShutdownParts {
  httpserver::Server& server;
  const logger::Logger& log;
  SignalQueue& signals;
  coord::OneShot& stop;
  coord::Rendezvous& monitorDone;
  // False while no failover monitor runs: then nobody will hand over.
  bool monitorRunning;
  coord::OneShot& sizeLimitReached;
  coord::Slots& subscriberSlots;
  int32_t slotCount;
  // Frees the dispatcher's subscription: no further items are delivered, and
  // the item the queue's delivery task holds is not sent. Empty while
  // nothing subscribes.
  std::function<void()> freeSubscribe;
  // Gives up the sends still open after the grace; each gives its slot back
  // soon after. Empty: the wait for the slots is not bounded.
  std::function<void()> abandonSends;
};

// Returns once the sends in flight are over. A failed forced close of the
// HTTP server ends the process with status 2.
void listenForSignals(ShutdownParts parts);

}  // namespace kestrel::kestreld
