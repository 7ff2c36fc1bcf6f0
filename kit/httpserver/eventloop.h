// EventLoop: one thread, one epoll set. The HTTP server runs one per I/O
// thread, and each connection lives on one loop from its accept to its
// close, so nothing on a request's way takes a lock or changes threads.
//
// What runs on the loop's thread: the Watchers of the descriptors it
// watches, the timers it set, and the tasks other threads post. Watch,
// Unwatch, At and Retire may only be called there; Post and Quit from any
// thread.
//
// Wake-ups from other threads go through an eventfd in the epoll set. Post
// writes it only when it finds the queue empty, so a burst of posts costs
// one write. No post is lost: the loop first reads (and so clears) the
// eventfd, then takes the whole queue under `mu_`. A post that finds the
// queue non-empty comes before that take and is taken with it; one that
// finds it empty comes after the take, and its write wakes the loop again.
//
// Timers are a min-heap of (time, callback). A timer cannot be cancelled:
// its owner checks, when it runs, whether it still matters. The HTTP
// connections keep one live timer each and re-arm it at most once per
// tick; a closed connection's timer stays until it fires, so the heap holds
// about one small entry per connection opened in the last tick.
//
// Retire(p) keeps `p` alive until the loop has handled every event of the
// current epoll batch: an object that closes itself in one event may still
// be named by a later event of the same batch, which then finds it closed.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "kit/result/result.h"
#include "kit/sys/fd.h"
#include "kit/sys/mutex.h"

namespace kestrel::httpserver {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // Receives the epoll events of one watched descriptor.
  class Watcher {
   public:
    virtual ~Watcher() = default;
    virtual void OnEvents(uint32_t events) = 0;
  };

  EventLoop() = default;
  // Joins the thread (after Quit) and closes the epoll set and the eventfd.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Makes the epoll set and the eventfd; then Start runs the loop on a
  // thread of its own named `name` (at most 15 characters), kept on CPU
  // `cpu` when it is not negative (a CPU the process may not use leaves the
  // thread where it was).
  Error Init();
  void Start(const char* name, int cpu = -1);
  // Ends the loop once every task posted before has run; Join waits for it.
  void Quit();
  void Join();

  // From any thread: runs `task` on the loop's thread, in posting order.
  // Tasks posted after the loop ended are destroyed with the loop, unrun.
  void Post(std::function<void()> task);

  // On the loop's thread.
  bool Watch(int fd, uint32_t events, Watcher* watcher);
  void Unwatch(int fd);
  void At(Clock::time_point when, std::function<void()> fn);
  void Retire(std::shared_ptr<void> object) { retired_.push_back(std::move(object)); }
  bool InLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Timer {
    Clock::time_point when;
    uint64_t seq;  // equal times run in the order they were set
    std::function<void()> fn;
    bool operator>(const Timer& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };

  void run();
  void runTasks();
  void runTimers();
  int waitMillis() const;

  sys::Fd epoll_;
  sys::Fd wake_;
  std::thread thread_;

  sys::Mutex mu_;
  std::vector<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;

  // The loop's own, touched on its thread only.
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  uint64_t timerSeq_ = 0;
  std::vector<std::function<void()>> running_;  // the tasks being run, kept for their capacity
  std::vector<std::shared_ptr<void>> retired_;
};

}  // namespace kestrel::httpserver
