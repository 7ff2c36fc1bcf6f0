// The signal queue: SIGINT and SIGTERM routed into a one-slot queue that the
// shutdown can poll together with other descriptors. Once installed, the two
// signals never go back to their default action; a signal arriving while one
// is pending is dropped.
#pragma once

namespace kestrel::kestreld {

class SignalQueue {
 public:
  // Installs the handlers (process-wide; one queue per process).
  SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Readable once a signal is pending.
  int Fd() const;
  // The pending signal number, or 0.
  int Pending() const;
};

}  // namespace kestrel::kestreld
