// Dispatcher: slot per send, re-append on failure, backoff on sends that
// keep failing at once.
#include "cmd/kestreld/dispatcher.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace kestrel::kestreld {

// The send in flight that this thread is starting: a report that arrives
// while it is set came before ProduceAsync returned, i.e. at once.
thread_local const Dispatcher::Send* tlStarting = nullptr;

struct Dispatcher::Send final : producer::Delivery {
  explicit Send(Dispatcher& d) : owner(d) {}
  void Delivered(Error err) override { owner.finished(*this, err, tlStarting == this); }

  Dispatcher& owner;
  std::string item;
};

namespace {

[[noreturn]] void exitWith(const Error& err) {
  std::string line = err.Text() + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(2);
}

}  // namespace

Result<std::unique_ptr<Dispatcher>> Dispatcher::New(DispatcherParts parts, Backoff backoff, Stop stop,
                                                    Sleep sleep) {
  if (parts.slotCount < 1) {
    return Error("buffer.subscriber_concurrency must be at least 1, got " +
                 std::to_string(parts.slotCount));
  }
  if (!stop) stop = exitWith;
  if (!sleep) sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return std::make_unique<Dispatcher>(Private{}, std::move(parts), backoff, std::move(stop),
                                      std::move(sleep));
}

Dispatcher::Dispatcher(Private, DispatcherParts parts, Backoff backoff, Stop stop, Sleep sleep)
    : parts_(std::move(parts)), backoff_(backoff), stop_(std::move(stop)), sleep_(std::move(sleep)) {
  sends_.reserve(static_cast<size_t>(parts_.slotCount));
  free_.reserve(static_cast<size_t>(parts_.slotCount));
  for (int32_t i = 0; i < parts_.slotCount; ++i) {
    sends_.push_back(std::make_unique<Send>(*this));
    free_.push_back(sends_.back().get());
  }
}

Dispatcher::~Dispatcher() = default;

queue::Subscriber Dispatcher::Callback() {
  return [this](int64_t index, std::string item, const Error& err) {
    Dispatch(index, std::move(item), err);
  };
}

void Dispatcher::Dispatch(int64_t, std::string item, const Error&) {
  std::chrono::milliseconds pause{0};
  {
    std::lock_guard<std::mutex> lock(backoffMu_);
    if (failedAtOnce_ > 0) {
      pause = backoff_.first;
      for (int i = 1; i < failedAtOnce_ && pause < backoff_.max; ++i) pause *= 2;
      pause = std::min(pause, backoff_.max);
    }
  }
  if (pause.count() > 0) sleep_(pause);

  parts_.slots.acquire();
  Send* send = nullptr;
  {
    // A free slot guarantees a free record: both are given back together,
    // the record first.
    std::lock_guard<std::mutex> lock(freeMu_);
    send = free_.back();
    free_.pop_back();
  }
  send->item = std::move(item);
  const auto* data = reinterpret_cast<const uint8_t*>(send->item.data());
  tlStarting = send;
  parts_.producer.ProduceAsync(parts_.settings, parts_.log, {data, send->item.size()}, *send);
  tlStarting = nullptr;
}

void Dispatcher::finished(Send& send, const Error& err, bool atOnce) {
  {
    std::lock_guard<std::mutex> lock(backoffMu_);
    if (!err) {
      failedAtOnce_ = 0;
    } else if (atOnce) {
      ++failedAtOnce_;
    }
  }
  Error fatal;
  if (err) {
    if (Error logErr = parts_.log.LogError({"msg", "could not ingest data into Kafka", "error", err})) {
      fatal = logErr;
    } else if (Error qErr = parts_.queue.Enqueue(send.item)) {
      Error logErr2 =
          parts_.log.LogError({"msg", "could not send data back to local queue", "error", qErr});
      fatal = logErr2 ? logErr2 : qErr;
    }
  }
  send.item = std::string();  // a slot keeps no large item alive
  {
    std::lock_guard<std::mutex> lock(freeMu_);
    free_.push_back(&send);
  }
  // The slot goes back on every exit, the stop included, so that the
  // shutdown's count of sends in flight stays true.
  parts_.slots.release();
  if (fatal) stop_(fatal);
}

}  // namespace kestrel::kestreld
