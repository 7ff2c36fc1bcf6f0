// Liveness and readiness, as a load balancer probes them on either
// listener: "/health" answers 200 for as long as the process serves;
// "/ready" answers 200 while the buffer takes appends and 503, with the
// reason, when it should be sent no pushes: before the components are
// wired, when an append failed within the last kAppendFailureWindow (a full
// disk), when the buffer holds 90 % or more of buffer.items_soft_limit, and
// from the start of the orderly stop. Kafka being unreachable, or refusing
// every record of the topic (an unknown topic, no authorization), does not
// make the instance unready (the buffer exists for that); the body says so:
// "kafka" is "reachable", "unreachable" or "refusing: <the client's text>".
//
// A probe reads atomics only (the buffer's size and last append failure,
// the producer's view of Kafka, the stop mark): nothing the push path
// locks. Readiness sees Kafka through a KafkaView alone, not the producer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/buffer/buffer.h"
#include "kit/httpserver/server.h"

namespace kestrel::service {

inline constexpr std::chrono::seconds kAppendFailureWindow{5};

// What the producer last learned of Kafka.
struct KafkaStanding {
  bool reachable = true;      // false: every broker was reported down
  std::string_view refusing;  // the client's (static) text of a refusal of the whole
                              // topic or cluster; empty: none
};

// Reads the producer's standing: cheap and safe from any thread.
using KafkaView = std::function<KafkaStanding()>;

class Readiness {
 public:
  // What readiness reads; they must outlive every probe.
  struct Sources {
    const buffer::Buffer& buffer;
    int64_t itemsSoftLimit;  // buffer.items_soft_limit; 0 or less: none
    KafkaView kafka;
  };

  // The answer to one probe.
  struct Verdict {
    int status = 200;  // 200 or 503
    std::string body;  // {"ready":...,"reason":...,"kafka":...}
  };

  // Once, when the components are made; until then every probe says
  // "starting".
  void Attach(const Sources& sources);
  // From the start of the orderly stop on, every probe says "stopping".
  void MarkStopping() { stopping_.store(true, std::memory_order_relaxed); }

  Verdict Check(std::chrono::steady_clock::time_point now) const;

 private:
  std::unique_ptr<const Sources> owned_;
  std::atomic<const Sources*> sources_{nullptr};  // owned_, published once
  std::atomic<bool> stopping_{false};
};

// "/health": {"status":"ok"} for any method.
httpserver::Handler MakeHealthHandler();
// "/ready": Readiness::Check's verdict for any method.
httpserver::Handler MakeReadyHandler(const Readiness& readiness);

}  // namespace kestrel::service
