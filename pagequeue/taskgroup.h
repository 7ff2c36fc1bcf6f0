// TaskGroup: short-lived background tasks that must not outlive their owner.
//
// Each task runs on a thread of its own; Wait (and the destructor) return only
// once every started task has finished, so a task may use its owner freely.
// A task must not wait for its own group.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace kestrel::pagequeue {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  template <typename F>
  void Go(F&& fn) {
    {
      std::lock_guard guard(mu_);
      ++running_;
    }
    std::thread([this, fn = std::forward<F>(fn)]() mutable {
      {
        auto task = std::move(fn);
        task();
      }  // the task's captures are gone before the group hears of the end
      std::lock_guard guard(mu_);
      if (--running_ == 0) cv_.notify_all();
    }).detach();
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace kestrel::pagequeue
