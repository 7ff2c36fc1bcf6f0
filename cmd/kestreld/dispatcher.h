// Dispatcher: drains the local queue into Kafka. It is the queue's
// subscriber callback: for each item it takes one of `subscriberSlots`,
// starts an asynchronous send and returns; the send's report puts the item
// back at the tail of the queue when Kafka did not take it, and releases the
// slot. A send in flight holds a slot and a small reusable record, no thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/coord/coord.h"
#include "internal/platform/queue/queue.h"
#include "internal/producer/producer.h"
#include "kit/config/settings.h"
#include "kit/logger/logger.h"
#include "kit/result/result.h"

namespace kestrel::kestreld {

struct DispatcherParts {
  coord::Slots& slots;  // subscriberSlots, holding slotCount free slots
  int32_t slotCount;
  producer::KafkaProducer& producer;
  config::Settings settings;
  logger::Logger log;  // the service's main logger
  queue::Queue& queue;
};

// The pause before a send while sends keep failing at once (refused by the
// client before reaching Kafka): `first`, doubled after each such failure
// up to `max`, gone after the first success. Without it a refused item
// would cycle through the queue as fast as the CPU allows.
struct Backoff {
  std::chrono::milliseconds first{10};
  std::chrono::milliseconds max{1000};
};

class Dispatcher {
  struct Private {};

 public:
  // What stops the process: by default the error's text on standard error
  // and exit status 2. Tests replace it and the sleep.
  using Stop = std::function<void(const Error&)>;
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  // Refuses a slot count below 1 (no send could ever start).
  static Result<std::unique_ptr<Dispatcher>> New(DispatcherParts parts, Backoff backoff = {},
                                                 Stop stop = nullptr, Sleep sleep = nullptr);

  // The subscriber callback. Waits for a free slot (and the backoff), starts
  // the send with `item` and returns. The index and the error are not used:
  // the queue calls only with an item it has taken.
  void Dispatch(int64_t index, std::string item, const Error& err);

  // Dispatch bound to this object, for Queue::Subscribe; the object must
  // outlive the subscription and every send it started.
  queue::Subscriber Callback();

  struct Send;  // one send in flight (defined in the source)
  Dispatcher(Private, DispatcherParts parts, Backoff backoff, Stop stop, Sleep sleep);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

 private:
  void finished(Send& send, const Error& err, bool atOnce);

  DispatcherParts parts_;
  Backoff backoff_;
  Stop stop_;
  Sleep sleep_;
  std::vector<std::unique_ptr<Send>> sends_;
  std::mutex freeMu_;
  std::vector<Send*> free_;  // never empty while a slot is free
  std::mutex backoffMu_;
  int failedAtOnce_ = 0;  // consecutive sends that failed at once
};

}  // namespace kestrel::kestreld
