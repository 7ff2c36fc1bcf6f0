// Queue: how the rest of the service sees the local buffer. Append bytes,
// read the size, subscribe one callback that takes the items, settle them,
// free the subscription.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kit/result/result.h"

namespace kestrel::queue {

// One item taken for the subscriber.
struct Item {
  int64_t index = -1;
  std::string data;
};

// Called with each batch of items taken for the subscriber, in index order,
// one batch at a time, on the queue's delivery task. The items are copies
// that the queue owns and reuses for the next batch: the callee copies (or
// moves out) what it keeps. Each item stays in the queue, and is delivered
// again after a restart, until the callee calls Settle(index): once the item
// is delivered, or appended to the queue again. Items that could not be read
// are not handed over; the queue reports and settles them itself.
using Subscriber = std::function<void(std::span<Item> batch)>;

class Queue {
 public:
  virtual ~Queue() = default;

  // Safe from any number of threads at once.
  virtual Error Enqueue(std::string_view item) = 0;
  // Appends the items in order as one append: they are stored together, or,
  // when the buffer fails midway, the items before the failing one stay
  // stored (the error says how many). Safe from any number of threads at
  // once.
  virtual Error EnqueueBatch(std::span<const std::string_view> items) = 0;
  // Ends the subscription. When it returns, a callback that was running has
  // returned and the subscriber is not called again; the items that the
  // delivery task had taken have been handed over.
  virtual void FreeSubscribe() = 0;
  // Items appended and not yet settled (waiting, or handed to the
  // subscriber and not settled); never negative.
  virtual int64_t Size() const = 0;
  virtual Error Subscribe(Subscriber fn) = 0;
  // The subscriber is done with the item `index`: delivered, or appended
  // again. Safe from any thread. A queue that does not keep items until they
  // are settled ignores it.
  virtual void Settle(int64_t /*index*/) {}
};

}  // namespace kestrel::queue
