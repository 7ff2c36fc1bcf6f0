// PeerProcess: runs kafka-peer as a child process for tests and benchmarks.
//
// The child is started with pipes on its standard input and output; every
// wait on it is bounded, and the child is stopped by its PID (SIGTERM, then
// SIGKILL after a grace period) when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "kit/result/result.h"
#include "kit/sys/fd.h"

namespace kestrel::tools {

class PeerProcess {
 public:
  // Starts `program` with `args` and waits up to `timeout` for its bootstrap
  // list and its ready line.
  static Result<PeerProcess> Start(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&&) = delete;
  PeerProcess(const PeerProcess&) = delete;
  ~PeerProcess();

  const std::string& Bootstrap() const { return bootstrap_; }
  pid_t Pid() const { return pid_; }

  // Sends one command line and returns the peer's answer line ("ok" or
  // "error: ..."); an error when no answer came within `timeout`.
  Result<std::string> Command(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // SIGTERM, then SIGKILL if the child has not exited within `grace`.
  // Returns the child's exit status (-1 if it had to be killed).
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  PeerProcess(pid_t pid, sys::Fd in, sys::Fd out) : pid_(pid), in_(std::move(in)), out_(std::move(out)) {}
  Result<std::string> readLine(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  sys::Fd in_;   // the child's standard input
  sys::Fd out_;  // the child's standard output
  std::string buffered_;
  std::string bootstrap_;
};

}  // namespace kestrel::tools
