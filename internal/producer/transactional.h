// Transactional: what the exactly-once dispatcher needs of a producer beyond
// its sends. Kafka's transactions make the records of one transaction, and
// the progress record written with them, visible to read_committed
// consumers together or not at all; the progress record says up to which
// buffer index a buffer's items were delivered, so that a start after a
// crash skips what a committed transaction already carried.
//
// Thread contract: every call of this interface, and every send of an open
// transaction (KafkaProducer::ProduceBatch of the same object), is made from
// one thread, the dispatcher's transaction thread; the sends' reports run
// on the producer's delivery thread as for any send.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/result/result.h"

namespace kestrel::producer {

// How far one buffer's items were delivered: every item below `next` is in
// Kafka (in a committed transaction) or set aside.
struct Progress {
  std::string buffer;  // the buffer's identity (buffer::Buffer::Identity)
  int64_t next = 0;
};

// What a transaction call left.
enum class TxnState {
  kDone,   // it succeeded
  kRetry,  // it may be made again as it was (a timeout, a coordinator moving)
  kAbort,  // the open transaction must be aborted; its records are then sent again
  kFatal,  // the producer can do nothing more (fenced by another instance
           // with the same transactional id, or the client's fatal error)
};

struct TxnResult {
  TxnState state = TxnState::kDone;
  Error err;  // set unless kDone: the client's text (and code)
  bool ok() const { return state == TxnState::kDone; }
};

class Transactional {
 public:
  virtual ~Transactional() = default;

  // Fences every earlier producer with the same transactional id and ends
  // what it left open (aborts it, or completes a commit it had begun). Once,
  // before anything else.
  virtual TxnResult InitTransactions(std::chrono::milliseconds timeout) = 0;
  // The last committed progress record of this transactional id and buffer
  // identity; nullopt when there is none. Called after InitTransactions, so
  // every transaction an earlier producer of the id began has ended, and it
  // waits (within `timeout`, an error then) until the records of every such
  // transaction are readable.
  virtual Result<std::optional<Progress>> ReadProgress(std::string_view bufferIdentity,
                                                       std::chrono::milliseconds timeout) = 0;
  virtual TxnResult BeginTransaction() = 0;
  // Adds the progress record to the open transaction; its outcome is the
  // commit's.
  virtual TxnResult AddProgress(const Progress& progress) = 0;
  // Flushes the open transaction's records and commits them; every record's
  // report has run when it returns.
  virtual TxnResult CommitTransaction(std::chrono::milliseconds timeout) = 0;
  // Ends the open transaction without a trace for read_committed consumers;
  // every record's report has run when it returns.
  virtual TxnResult AbortTransaction(std::chrono::milliseconds timeout) = 0;
};

}  // namespace kestrel::producer
