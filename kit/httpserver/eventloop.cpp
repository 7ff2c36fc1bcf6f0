// EventLoop: the epoll loop, its task queue and its timers.
#include "kit/httpserver/eventloop.h"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "kit/sys/errnotext.h"

namespace kestrel::httpserver {
namespace {

// Each pass of the loop blocks in epoll until a descriptor is ready or the nearest timer is due,
// hands the events to their watchers, runs the due timers and, if the eventfd fired, takes the
// posted tasks. Other threads reach the loop through the task queue, and the end of the loop
// travels the same way, as a task that sets a flag. Init must succeed before Start, since the
// thread waits on the epoll set from its first step.
constexpr int kEventsPerWait = 128;

std::string errnoText(const char* op) { return std::string(op) + ": " + sys::LibcErrnoText(errno); }

}  // namespace

EventLoop::~EventLoop() { Join(); }

Error EventLoop::Init() {
  epoll_ = sys::Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return Error(errnoText("epoll_create1"));
  wake_ = sys::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) return Error(errnoText("eventfd"));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up; every other entry names its Watcher
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) return Error(errnoText("epoll_ctl"));
  return {};
}

void EventLoop::Start(const char* name, int cpu) {
  thread_ = std::thread([this, name, cpu] {
    ::pthread_setname_np(::pthread_self(), name);
    if (cpu >= 0) {
      // Sized for the CPU number instead of using a fixed cpu_set_t, so a number of CPU_SETSIZE or
      // more fits too.
      cpu_set_t* set = CPU_ALLOC(cpu + 1);
      if (set != nullptr) {
        const std::size_t bytes = CPU_ALLOC_SIZE(cpu + 1);
        CPU_ZERO_S(bytes, set);
        CPU_SET_S(cpu, bytes, set);
        (void)::pthread_setaffinity_np(::pthread_self(), bytes, set);  // a hint: a refusal leaves it free
        CPU_FREE(set);
      }
    }
    run();
  });
}

void EventLoop::Quit() {
  // Setting the flag from a task puts it behind all earlier posts. The loop tests it only after a
  // whole batch, so tasks queued behind it in the same batch still run.
  Post([this] {
    sys::MutexLock lock(mu_);
    quit_ = true;
  });
}

void EventLoop::Join() {
  // A thread cannot join itself, so a call from a task or watcher returns at once.
  if (thread_.joinable() && !InLoop()) thread_.join();
}

void EventLoop::Post(std::function<void()> task) {
  bool wake = false;
  {
    sys::MutexLock lock(mu_);
    wake = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  if (wake) {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
}

bool EventLoop::Watch(int fd, uint32_t events, Watcher* watcher) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = watcher;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

void EventLoop::Unwatch(int fd) { (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::At(Clock::time_point when, std::function<void()> fn) {
  timers_.push(Timer{when, ++timerSeq_, std::move(fn)});
}

int EventLoop::waitMillis() const {
  if (timers_.empty()) return -1;
  // A timer 1.2 ms away gives 2, one already due gives 0, and one 90 s away gives 60000: the loop
  // then wakes with nothing due and waits again for the rest.
  const auto left = timers_.top().when - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: waking early would only wait again.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

void EventLoop::runTimers() {
  if (timers_.empty()) return;
  const Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.top().when <= now) {
    // The heap's top is const; the entry is popped right after the move.
    std::function<void()> fn = std::move(const_cast<Timer&>(timers_.top()).fn);
    // Popped before the call, because `fn` may set a timer through At and so reorder the heap.
    timers_.pop();
    fn();
  }
}

void EventLoop::runTasks() {
  {
    sys::MutexLock lock(mu_);
    // The tasks run without the lock, so they may Post themselves; such a post finds `tasks_`
    // empty, writes the eventfd and runs in the next pass.
    running_.swap(tasks_);
  }
  for (auto& task : running_) task();
  running_.clear();
}

void EventLoop::run() {
  epoll_event events[kEventsPerWait];
  for (;;) {
    const int n = ::epoll_wait(epoll_.get(), events, kEventsPerWait, waitMillis());
    bool woken = false;
    // When epoll_wait fails, as when a signal interrupts it, `n` is -1: no event is handled and
    // the pass goes on to the timers.
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        woken = true;
        continue;
      }
      static_cast<Watcher*>(events[i].data.ptr)->OnEvents(events[i].events);
    }
    retired_.clear();
    runTimers();
    retired_.clear();
    if (!woken) continue;
    // Cleared before the queue is taken: see the header.
    uint64_t count;
    (void)!::read(wake_.get(), &count, sizeof count);
    runTasks();
    retired_.clear();
    sys::MutexLock lock(mu_);
    if (quit_) return;
  }
}

}  // namespace kestrel::httpserver
