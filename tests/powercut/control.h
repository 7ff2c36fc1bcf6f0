// The controller's side door into a powercutfs mount: a Unix stream socket
// that takes one command line per connection and answers one line.
//   cut               drop everything not synced; every later change fails
//   cut KEEP SEED     a torn cut: keep each unsynced block, and the pending
//                     name changes, with probability KEEP (0..1), drawn from SEED
//   commit            make the pending name changes durable (a journal commit)
//   stats             "ok writes=N bytes=N syncs=N commits=N cut=0|1"
//   synced DIR        "ok LAST BEFORE": when files in directories named DIR
//                     last stored content by a sync (the two latest, in
//                     CLOCK_MONOTONIC seconds, as Python's time.monotonic; 0: none)
// Answers are "ok ..." or "error TEXT".
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "kit/result/result.h"
#include "kit/sys/fd.h"
#include "tests/powercut/tree.h"

namespace kestrel::powercut {

class Control {
 public:
  // Listens at `path` (replacing a stale socket there) and serves `tree`
  // on a thread of its own until destroyed.
  static Result<std::unique_ptr<Control>> Start(const std::string& path, Tree& tree);
  ~Control();

  struct Token {};
  Control(Token, std::string path, sys::Fd listener, sys::Fd wake, Tree& tree);

 private:
  void serve();
  std::string answer(const std::string& line);

  std::string path_;
  sys::Fd listener_;
  sys::Fd wake_;  // an eventfd: readable once the thread is to stop
  Tree& tree_;
  std::thread thread_;
};

}  // namespace kestrel::powercut
