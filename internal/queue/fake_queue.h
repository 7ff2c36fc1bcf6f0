// A Queue for tests of its callers: it keeps what is appended and settled in
// memory, can refuse appends as a full disk would, and reports the size a
// test scripts. Nothing is ever delivered to a subscriber.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/queue/queue.h"

namespace kestrel::queue {

class FakeQueue final : public Queue {
 public:
  Error Enqueue(std::string_view item) override {
    std::lock_guard<std::mutex> lock(mu);
    if (refuse) return Error("disk full");
    appended.emplace_back(item);
    return Error();
  }
  void FreeSubscribe() override {}
  int64_t Size() const override {
    std::lock_guard<std::mutex> lock(mu);
    return sizeFn ? sizeFn() : static_cast<int64_t>(appended.size());
  }
  Error Subscribe(Subscriber) override { return Error(); }
  void Settle(int64_t index) override {
    std::lock_guard<std::mutex> lock(mu);
    settled.push_back(index);
  }
  std::vector<int64_t> Settled() const {
    std::lock_guard<std::mutex> lock(mu);
    return settled;
  }

  mutable std::mutex mu;
  bool refuse = false;
  std::vector<std::string> appended;
  std::vector<int64_t> settled;
  std::function<int64_t()> sizeFn;  // called under mu
};

}  // namespace kestrel::queue
