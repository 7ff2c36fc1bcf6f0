// SideThread: one thread that runs a task while its caller does other
// work, then hands the task's error back. The queue's sync uses it to sync
// two page files at once (see SyncAppends in filequeue.h): two syncs in
// flight together finish sooner than one after the other, and a thread kept
// for it costs no thread start per sync.
#pragma once

#include <functional>
#include <thread>

#include "kit/result/result.h"
#include "kit/sys/mutex.h"
#include "kit/sys/thread_annotations.h"

namespace kestrel::pagequeue {

class SideThread {
 public:
  SideThread();
  // Waits for a task still running, then ends the thread.
  ~SideThread();
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;

  // Runs `task` on the thread. One task at a time: the caller Waits before
  // it starts the next, and keeps what the task uses alive until then.
  void Start(std::function<Error()> task) EXCLUDES(mu_);
  // Waits for the task Start began and returns its error.
  Error Wait() EXCLUDES(mu_);

 private:
  // Idle: no task (the last one's error waits for Wait). Started: a task
  // waits to run. Running: it runs. Quit: the thread ends (only from Idle:
  // the destructor waits for a task first).
  enum class State { kIdle, kStarted, kRunning, kQuit };

  void run() EXCLUDES(mu_);

  sys::Mutex mu_;
  sys::CondVar cv_;
  State state_ GUARDED_BY(mu_) = State::kIdle;
  std::function<Error()> task_ GUARDED_BY(mu_);  // the task of Started
  Error result_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace kestrel::pagequeue
