// Signal queue over a self-pipe; the handler only does async-signal-safe work.
#include "cmd/kestreld/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kit/sys/errnotext.h"
#include "kit/sys/fatal.h"

namespace kestrel::kestreld {
namespace {

// Keeps the first SIGINT or SIGTERM in `pending`, which is never reset, and writes one byte to a
// pipe to wake a poller. The pipe exists before the handlers are installed, so onSignal has a
// descriptor to write to.
std::atomic<int> pending{0};
int pipeFds[2] = {-1, -1};

void onSignal(int signo) {
  int expected = 0;
  // Stores the number before writing the byte, so a poller woken by it finds Pending() nonzero.
  if (pending.compare_exchange_strong(expected, signo)) {
    const char b = 1;
    (void)!::write(pipeFds[1], &b, 1);
  }
}

}  // namespace

SignalQueue::SignalQueue() {
  if (pipeFds[0] < 0 && ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    sys::ExitFatal("signal queue: pipe failed: " + sys::ErrnoText(errno));  // a start-up stop
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

int SignalQueue::Fd() const { return pipeFds[0]; }
int SignalQueue::Pending() const { return pending.load(); }

}  // namespace kestrel::kestreld
