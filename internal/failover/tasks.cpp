// Start: wiring of the monitor and the watchdog.
#include "internal/failover/tasks.h"

#include <pthread.h>

#include <string>

#include "internal/failover/monitor.h"
#include "internal/watchdog/watchdog.h"

namespace kestrel::failover {

// Both threads reach this through a raw pointer, so it sits on the heap at a fixed address and
// must outlast them.
struct Tasks::State {
  State(Deps& p, const Fatal& fatal)
      : monitorDone(p.monitorDone),
        monitor(Env{p.options.directory, p.options.replay, p.producer, p.buffer, p.converter,
                    p.log.With({"component", "failover_monitor"}), p.stop, fatal, p.shape, p.setAside},
                p.metrics),
        watchdog{p.buffer, p.startSize,        p.options.itemsSoftLimit, p.log,
                 p.stop,   p.sizeLimitReached, std::chrono::seconds(1),  fatal} {}

  coord::Rendezvous& monitorDone;
  coord::OneShot watchdogEnded;
  Monitor monitor;
  watchdog::WatchdogDeps watchdog;
};

Tasks::Tasks(Token, Deps deps, Timing timing) {
  const Fatal fatal = timing.fatal ? std::move(timing.fatal) : Fatal(sys::ExitOnFatal);
  state_ = std::make_unique<State>(deps, fatal);
  // Replaces the one second set by State's constructor, and has to come before the watchdog thread
  // starts, since nothing here guards the struct afterwards.
  state_->watchdog.tick = timing.tick;
  State* s = state_.get();
  watchdog_ = std::thread([s] {
    ::pthread_setname_np(::pthread_self(), "size-watchdog");
    watchdog::CheckSize(s->watchdog);
    // Raised once CheckSize has returned, so the monitor's hand-over, which waits for it, cannot
    // overtake the watchdog's last record.
    s->watchdogEnded.Raise();
  });
  monitor_ = std::thread([s, pause = timing.pause] {
    ::pthread_setname_np(::pthread_self(), "failover");  // its replays' reader: named for profiles
    s->monitor.FailoverMonitor(pause, [s] {
      s->watchdogEnded.Wait();
      s->monitorDone.Send();
    });
  });
}

Tasks::~Tasks() {
  // Destroying a std::thread that is still joinable terminates the process, so both are joined
  // before the members go.
  if (monitor_.joinable()) monitor_.join();
  if (watchdog_.joinable()) watchdog_.join();
}

Result<std::unique_ptr<Tasks>> Start(Deps deps, Timing timing) {
  // make_unique needs a public constructor; Start can name the private Token because it is a
  // friend.
  return std::make_unique<Tasks>(Tasks::Token{}, std::move(deps), std::move(timing));
}

}  // namespace kestrel::failover
