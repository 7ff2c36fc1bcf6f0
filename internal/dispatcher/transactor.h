// Transactor: drains the buffer into Kafka exactly once for read_committed
// consumers (kafka.delivery exactly_once). To be written.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestrel::dispatcher {

struct TransactorOptions {
  // A transaction is committed this long after it began, or sooner once it
  // holds maxRecords records.
  std::chrono::milliseconds interval{100};
  int64_t maxRecords = 10000;
};

}  // namespace kestrel::dispatcher
