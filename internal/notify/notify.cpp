// sd_notify wrappers and the readiness watch.
#include "internal/notify/notify.h"

#include <pthread.h>
#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace kestrel::notify {
namespace {

// Sends state lines to the service manager and watches start-up from a detached thread. The watch
// polls the listeners until all have a port, then reports readiness, or stops at the first that
// ended without one. An empty NOTIFY_SOCKET counts as unset.
bool managed() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && socket[0] != '\0';
}

void send(const std::string& state) {
  // unset_environment = 0: ExecStartPre and later notifications keep it.
  (void)sd_notify(0, state.c_str());
}

}  // namespace

void Ready() { send("READY=1"); }

void Stopping() { send("STOPPING=1"); }

void Status(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    // A newline separates assignments in the protocol, so text such as "a\nREADY=1" must not split
    // into two.
    if (c == '\n') c = ' ';
  }
  send("STATUS=" + line);
}

void ReadyWhenListening(std::vector<Listener> listeners) {
  if (!managed()) return;
  std::thread([listeners = std::move(listeners)] {
    ::pthread_setname_np(::pthread_self(), "ready-watch");
    for (;;) {
      bool all = true;
      for (const Listener& l : listeners) {
        // Checked before ended(), so a listener with a port counts as listening even if it has
        // ended.
        if (l.port() > 0) continue;
        if (l.ended()) {
          Status(l.name + " is not listening; see the log");
          return;
        }
        all = false;
      }
      if (all) {
        Ready();
        Status("serving");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }).detach();
}

}  // namespace kestrel::notify
