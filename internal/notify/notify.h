// Service-manager notifications (systemd's sd_notify protocol).
//
// Under a unit of Type=notify, systemd hands the process a socket in
// NOTIFY_SOCKET and waits for READY=1 before it counts the service as
// started; STOPPING=1 tells it that the orderly stop has begun. Without
// NOTIFY_SOCKET (a run by hand, the tests) every call does nothing, so the
// binary behaves the same inside and outside systemd. Calls never fail the
// caller: a notification that cannot be sent is dropped.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kestrel::notify {

void Ready();
void Stopping();
// A one-line status shown by `systemctl status`.
void Status(const std::string& text);

// One listener as the readiness watch sees it.
struct Listener {
  std::string name;
  // The bound port: 0 while binding, above 0 once the socket listens.
  std::function<int()> port;
  // True once the listener has given up (it could not bind).
  std::function<bool()> ended;
};

// Starts a short-lived task that sends READY=1 as soon as every listener
// listens (connections are queued by the kernel from then on), polling
// every 10 ms. When one ends without listening, it sends a STATUS line
// naming it and never READY=1: systemd then fails the start after its
// start timeout instead of reporting a relay that cannot be reached.
// Does nothing when NOTIFY_SOCKET is unset.
void ReadyWhenListening(std::vector<Listener> listeners);

}  // namespace kestrel::notify
