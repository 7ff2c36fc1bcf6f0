// A thread that runs one task beside its caller.
#include "pagequeue/sidethread.h"

#include <pthread.h>

#include <utility>

namespace kestrel::pagequeue {

SideThread::SideThread() {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "page-sync");
    run();
  });
}

SideThread::~SideThread() {
  {
    // A task started before the end still runs: its caller waits for it.
    sys::MutexLock lock(mu_);
    while (state_ != State::kIdle) cv_.Wait(mu_);
    state_ = State::kQuit;
  }
  cv_.NotifyAll();
  thread_.join();
}

void SideThread::Start(std::function<Error()> task) {
  {
    sys::MutexLock lock(mu_);
    task_ = std::move(task);
    state_ = State::kStarted;
  }
  cv_.NotifyAll();
}

Error SideThread::Wait() {
  sys::MutexLock lock(mu_);
  while (state_ == State::kStarted || state_ == State::kRunning) cv_.Wait(mu_);
  return std::exchange(result_, Error());
}

void SideThread::run() {
  sys::MutexLock lock(mu_);
  for (;;) {
    while (state_ == State::kIdle) cv_.Wait(mu_);
    if (state_ == State::kQuit) return;
    std::function<Error()> task = std::exchange(task_, nullptr);
    state_ = State::kRunning;
    lock.Unlock();
    Error err = task();
    lock.Lock();
    result_ = std::move(err);
    state_ = State::kIdle;
    cv_.NotifyAll();
  }
}

}  // namespace kestrel::pagequeue
