// Queue: how the rest of the service sees the local buffer. Append bytes,
// take bytes, read the size, subscribe one callback, free the subscription.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kit/result/result.h"

namespace kestrel::queue {

// Called for each item taken for the subscriber, one at a time, on the
// queue's delivery task. The item is a fresh copy owned by the callee. It
// stays in the queue, and is delivered again after a restart, until the
// callee calls Settle(index): once the item is delivered, or appended to the
// queue again. A set error means nothing could be read for that index; the
// queue has settled it.
using Subscriber = std::function<void(int64_t index, std::string item, const Error& err)>;

class Queue {
 public:
  virtual ~Queue() = default;

  virtual Result<std::string> Dequeue() = 0;
  // Safe from any number of threads at once.
  virtual Error Enqueue(std::string_view item) = 0;
  // Ends the subscription. When it returns, a callback that was running has
  // returned and the subscriber is not called again; an item that the
  // delivery task had taken has been handed over.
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
