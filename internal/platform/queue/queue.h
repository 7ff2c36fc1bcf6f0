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
// queue's delivery task. The item is a fresh copy owned by the callee.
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
  // Items appended and not yet taken; never negative.
  virtual int64_t Size() const = 0;
  virtual Error Subscribe(Subscriber fn) = 0;
};

}  // namespace kestrel::queue
