// The shutdown sequence.
#include "cmd/kestreld/shutdown.h"

#include "internal/notify/notify.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestrel::kestreld {
namespace {

// Blocks until a signal is pending or the size limit is reached; both lead
// to the same sequence, so the cause is not reported.
void waitForReason(SignalQueue& signals, coord::OneShot& sizeLimitReached) {
  pollfd fds[2] = {{signals.Fd(), POLLIN, 0}, {sizeLimitReached.Fd(), POLLIN, 0}};
  while (signals.Pending() == 0 && !sizeLimitReached.Raised()) {
    ::poll(fds, 2, -1);
  }
}

}  // namespace

void listenForSignals(ShutdownParts p) {
  waitForReason(p.signals, p.sizeLimitReached);
  notify::Stopping();

  const auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  p.stop.Raise();

  if (p.monitorRunning && !p.monitorDone.ReceiveUntil(deadline)) {
    p.log.LogWarn({"msg", "Loop did not stop after " + logger::FormatDuration(kShutdownDeadline) +
                              ", forcing shutdown...\n"});
  }

  if (Error err = p.server.Shutdown(deadline)) {
    if (Error closeErr = p.server.Close()) {
      std::fprintf(stderr, "%s\n", closeErr.Text().c_str());
      std::fflush(nullptr);
      std::_Exit(2);
    }
  }

  if (p.freeSubscribe) p.freeSubscribe();
  p.log.LogWarn({"msg", "Waiting for remaining subscriber subroutines..."});
  // Holding every slot means that no send is open and every settle is
  // stored. A send still open after the grace is given up (its event stays
  // in the buffer for the next start) and gives its slot back.
  const auto graceEnd = std::chrono::steady_clock::now() + kSendGrace;
  int32_t held = 0;
  while (held < p.slotCount && p.subscriberSlots.try_acquire_until(graceEnd)) ++held;
  if (held < p.slotCount && p.abandonSends) {
    p.log.LogWarn({"msg", std::to_string(p.slotCount - held) + " sends still open after " +
                              logger::FormatDuration(kSendGrace) +
                              ": given up, their events stay in the local queue for the next start"});
    p.abandonSends();
  }
  for (; held < p.slotCount; ++held) p.subscriberSlots.acquire();
}

}  // namespace kestrel::kestreld
