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
  for (int32_t i = 0; i < p.slotCount; ++i) p.subscriberSlots.acquire();
}

}  // namespace kestrel::kestreld
