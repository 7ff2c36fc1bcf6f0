// The failover loop's entry: Start launches the two long-running tasks of
// the failover subsystem, the failover monitor (monitor.h) and the size
// watchdog (watchdog.h), and returns at once.
//
// Threads and ownership: Tasks owns both threads and what they use of their
// own (the monitor's Env); the settings, producer, buffer, converter and
// coordination objects belong to the entry point and outlive the process's
// tasks. The two tasks share only the buffer and the signals.
//
// Stop sequence: the shutdown raises `stop`; the watchdog ends at once
// ("check size stop has been requested"); the monitor ends its pass as soon
// as the lines already read are replayed, logs "failover monitor stop has
// been requested", waits for the watchdog to have ended (so that both
// records precede the shutdown's last lines), and hands over on
// `monitorDone`, which the shutdown waits for at most 5 s. If the shutdown
// stopped waiting, the monitor stays in its hand-over until the process
// ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/avro/converter.h"
#include "internal/buffer/buffer.h"
#include "internal/coord/coord.h"
#include "internal/failover/batch.h"
#include "internal/failover/fatal.h"
#include "internal/metrics/handles.h"
#include "internal/producer/producer.h"
#include "internal/producer/setaside.h"
#include "internal/record/shape.h"
#include "kit/logger/logger.h"
#include "kit/result/result.h"

namespace kestrel::failover {

// What the service's configuration makes of the failover loop.
struct Options {
  std::string directory;       // the failover directory ("": nothing to replay)
  ReplayOptions replay;        // how each file is replayed
  int64_t itemsSoftLimit = 0;  // the watchdog's limit over the start size
};

struct Deps {
  Options options;
  producer::KafkaProducer& producer;
  int64_t startSize;  // the buffer's size at start-up
  buffer::Buffer& buffer;
  const avro::Converter& converter;
  logger::Logger log;  // the service's logger
  coord::OneShot& stop;
  coord::Rendezvous& monitorDone;
  coord::OneShot& sizeLimitReached;
  metrics::FailoverMetrics metrics;        // the monitor's passes
  record::Shape shape = {};                // applied to each replayed datum as its send starts
  producer::SetAside* setAside = nullptr;  // where events Kafka refuses for good go (Env::setAside)
};

// The service's timing; tests shorten it.
struct Timing {
  std::chrono::nanoseconds pause = std::chrono::seconds(120);  // between passes
  std::chrono::nanoseconds tick = std::chrono::seconds(1);     // of the watchdog
  Fatal fatal;                                                 // empty: sys::ExitOnFatal
};

class Tasks {
  struct Token {};

 public:
  Tasks(Token, Deps deps, Timing timing);
  // Joins both threads: call only after `stop` was raised and `monitorDone`
  // taken. The service never destroys its Tasks.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  friend Result<std::unique_ptr<Tasks>> Start(Deps deps, Timing timing);

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread monitor_;
  std::thread watchdog_;
};

// Starts both tasks and returns. The replay's batch size and concurrency
// are at least 1 (the service's reader refuses less).
Result<std::unique_ptr<Tasks>> Start(Deps deps, Timing timing = {});

}  // namespace kestrel::failover
