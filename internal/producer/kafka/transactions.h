// What a failed transaction call of librdkafka leaves the caller to do: its
// rd_kafka_error_t mapped to producer::TxnResult. The Producer's
// Transactional calls (transactions.cpp) go through it.
//
// The error's own flags decide first: fatal (the producer was fenced by
// another one with its transactional id, or the client's fatal error) →
// kFatal; the transaction must be aborted → kAbort; the call may be made
// again → kRetry. An error with none of them is kAbort for the calls of an
// open transaction (begin, the progress record, commit: its records are sent
// again in a new one) and kRetry for init and abort, which only end what is
// open and are made again.
#pragma once

#include <librdkafka/rdkafka.h>

#include "internal/producer/transactional.h"
#include "kit/result/result.h"

namespace kestrel::kafka {

enum class TxnCall { kInit, kBegin, kAddProgress, kCommit, kAbort };

// The flags of a failed call's error.
struct TxnFlags {
  bool fatal = false;
  bool requiresAbort = false;
  bool retriable = false;
};

// The outcome of `call` failing with `flags`; `err` is what it failed with.
producer::TxnResult ClassifyTxnError(TxnCall call, TxnFlags flags, const Error& err);

// The outcome of `call` that returned `error` (null: it succeeded), which
// it destroys. The error's text says which call failed and librdkafka's
// reason; its code is librdkafka's.
producer::TxnResult TxnOutcome(TxnCall call, rd_kafka_error_t* error);

}  // namespace kestrel::kafka
