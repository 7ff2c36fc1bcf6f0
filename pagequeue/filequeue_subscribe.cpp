// File queue: its own delivery loop (Subscribe), asynchronous appends and the
// periodic collection task.
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "pagequeue/filequeue.h"
#include "pagequeue/logline.h"

namespace kestrel::pagequeue {

Error FileQueue::Subscribe(Subscriber subscriber) {
  std::lock_guard guard(subscriberLock_);
  if (!subscribable_) return Error("Subscriber method only support after queue opened");
  if (subscriber_) return Error("Subscriber alread set, can not repeat set");
  subscriber_ = std::make_shared<Subscriber>(std::move(subscriber));
  const uint64_t generation = ++subscriberGeneration_;
  tasks_.Go([this, generation] { doLoopSubscribe(generation); });
  return Error();
}

void FileQueue::FreeSubscribe() {
  {
    std::lock_guard guard(subscriberLock_);
    subscriber_.reset();
  }
  if (enqueueChan_) enqueueChan_->ForcePost(false);
}

// The subscriber in force decides whether the loop goes on, not the value it
// was woken with: a loop whose subscription was freed (or replaced by a newer
// one) ends, and a stale `false` left in the mailbox only wakes a newer loop.
void FileQueue::doLoopSubscribe(uint64_t generation) {
  for (;;) {
    std::shared_ptr<Subscriber> subscriber;
    {
      std::lock_guard guard(subscriberLock_);
      if (!subscriber_ || generation != subscriberGeneration_) return;
      subscriber = subscriber_;
    }
    int64_t index = -1;
    Result<std::string> data = std::string();
    {
      std::shared_lock lock(lock_);
      if (!ready_) return;
      index = updateQueueFrontIndex(true);  // this subscription takes items for good
      if (index >= 0) data = peek(index);
    }
    if (index >= 0) {
      // A read that fails still took the item; the receiver hears of it and
      // the loop goes on with the next one.
      if (data) {
        (*subscriber)(index, std::move(*data), Error());
      } else {
        (*subscriber)(index, std::string(), data.error());
      }
      continue;
    }
    enqueueChan_->Receive();
  }
}

void FileQueue::EnqueueAsync(std::string item, std::function<void(int64_t, Error)> done) {
  tasks_.Go([this, item = std::move(item), done = std::move(done)] {
    Result<int64_t> index = Enqueue(item);
    if (done) done(index ? *index : -1, index.error());
  });
}

void FileQueue::autoGC() {
  const auto period = std::chrono::seconds(options_.AutoGCBySeconds);
  std::unique_lock lock(autoGCLock_);
  while (!autoGCWake_.wait_for(lock, period, [&] { return autoGCQuit_; })) {
    lock.unlock();
    (void)Gc();  // a failure is retried on the next tick
    lock.lock();
  }
  LogLine({"FileQueue automatic gc stopped."});
}

void FileQueue::stopAutoGC() {
  {
    std::lock_guard guard(autoGCLock_);
    autoGCQuit_ = true;
  }
  autoGCWake_.notify_all();
  if (autoGCThread_.joinable()) autoGCThread_.join();
  std::lock_guard guard(autoGCLock_);
  autoGCQuit_ = false;  // a queue opened again may start a new task
}

}  // namespace kestrel::pagequeue
