// A thread that runs one task beside its caller.
#include "pagequeue/sidethread.h"

#include <utility>

namespace kestrel::pagequeue {

SideThread::SideThread() {
  thread_ = std::thread([this] { run(); });
}

SideThread::~SideThread() {
  {
    sys::MutexLock lock(mu_);
    quit_ = true;
  }
  cv_.NotifyAll();
  thread_.join();
}

void SideThread::Start(std::function<Error()> task) {
  {
    sys::MutexLock lock(mu_);
    task_ = std::move(task);
    running_ = true;
  }
  cv_.NotifyAll();
}

Error SideThread::Wait() {
  sys::MutexLock lock(mu_);
  while (running_) cv_.Wait(mu_);
  return std::exchange(result_, Error());
}

void SideThread::run() {
  sys::MutexLock lock(mu_);
  for (;;) {
    // A task started before the quit still runs: its caller waits for it.
    while (!task_ && !quit_) cv_.Wait(mu_);
    if (!task_) return;
    std::function<Error()> task = std::move(task_);
    task_ = nullptr;
    lock.Unlock();
    Error err = task();
    lock.Lock();
    result_ = std::move(err);
    running_ = false;
    cv_.NotifyAll();
  }
}

}  // namespace kestrel::pagequeue
