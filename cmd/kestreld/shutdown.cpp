// The shutdown sequence, and its steps on the service's components.
#include "cmd/kestreld/shutdown.h"

#include <poll.h>

#include <string>
#include <thread>

#include "internal/notify/notify.h"

namespace kestrel::kestreld {
namespace {

class ServiceSteps final : public ShutdownSteps {
 public:
  explicit ServiceSteps(ShutdownDeps& p) : p_(p) {}

  void WaitForReason() override {
    pollfd fds[2] = {{p_.signals.Fd(), POLLIN, 0}, {p_.sizeLimitReached.Fd(), POLLIN, 0}};
    while (p_.signals.Pending() == 0 && !p_.sizeLimitReached.Raised()) {
      ::poll(fds, 2, -1);
    }
  }
  void MarkUnready() override {
    if (p_.markUnready) p_.markUnready();
  }
  void AwaitUnreadyGrace() override { std::this_thread::sleep_for(p_.unreadyGrace); }
  void NotifyStopping() override { notify::Stopping(); }
  void RaiseStop() override { p_.stop.Raise(); }
  bool AwaitMonitor(TimePoint deadline) override { return p_.monitorDone.ReceiveUntil(deadline); }
  Error ShutdownServer(TimePoint deadline) override { return p_.server.Shutdown(deadline); }
  void CloseServer() override { p_.server.Close(); }
  void StopIntake() override { p_.dispatcher.StopIntake(); }
  void FreeSubscribe() override { p_.buffer.FreeSubscribe(); }
  int32_t AwaitSends(TimePoint deadline) override { return p_.dispatcher.WaitIdleUntil(deadline); }
  void AbandonSends() override { p_.dispatcher.Abandon(); }
  void AwaitAllSends() override { p_.dispatcher.WaitIdle(); }
  Error SyncBuffer() override { return p_.buffer.Sync(); }

 private:
  ShutdownDeps& p_;
};

}  // namespace

// The warnings are written and their failures dropped: the stop goes on
// whether or not its log can be written.
void RunShutdown(ShutdownSteps& steps, const logger::Logger& log) {
  steps.WaitForReason();
  steps.MarkUnready();
  steps.NotifyStopping();
  steps.AwaitUnreadyGrace();

  const auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  steps.RaiseStop();

  if (!steps.AwaitMonitor(deadline)) {
    (void)log.LogWarn(
        {"msg", "Loop did not stop after " + logger::FormatDuration(kShutdownDeadline) + ", forcing shutdown...\n"});
  }

  if (steps.ShutdownServer(deadline)) steps.CloseServer();

  steps.StopIntake();
  steps.FreeSubscribe();
  (void)log.LogWarn({"msg", "Waiting for remaining subscriber subroutines..."});
  // No send open means every settle is stored. A send still open after the
  // grace is given up (its event stays in the buffer for the next start)
  // and soon reports.
  const int32_t open = steps.AwaitSends(std::chrono::steady_clock::now() + kSendGrace);
  if (open > 0) {
    (void)log.LogWarn({"msg", std::to_string(open) + " sends still open after " + logger::FormatDuration(kSendGrace) +
                                  ": given up, their events stay in the local queue for the next start"});
    steps.AbandonSends();
  }
  steps.AwaitAllSends();
  if (Error err = steps.SyncBuffer()) {
    (void)log.LogWarn({"msg",
                       "could not sync the local queue at the stop; the next start may send "
                       "events again",
                       "error", err});
  }
}

void ListenForSignals(ShutdownDeps deps) {
  ServiceSteps steps(deps);
  RunShutdown(steps, deps.log);
}

}  // namespace kestrel::kestreld
