// The Kafka producer's transactions: the mapping of librdkafka's transaction
// errors, the Transactional calls, the progress topic at the start and the
// delivery thread's service of the reports as events.
#include "internal/producer/kafka/transactions.h"

#include <algorithm>

#include <string>

#include "internal/producer/kafka/producer.h"
#include "internal/producer/kafka/progress.h"

namespace kestrel::kafka {
namespace {

// The progress topic's creation at the start: one request to the cluster's
// controller and its answer.
constexpr std::chrono::milliseconds kCreateTimeout{30'000};

const char* callName(TxnCall call) {
  switch (call) {
    case TxnCall::kInit: return "initializing transactions";
    case TxnCall::kBegin: return "beginning a transaction";
    case TxnCall::kAddProgress: return "adding the progress record";
    case TxnCall::kCommit: return "committing the transaction";
    case TxnCall::kAbort: return "aborting the transaction";
  }
  return "a transaction call";
}

int millis(std::chrono::milliseconds d) { return d.count() < 0 ? 0 : static_cast<int>(d.count()); }

}  // namespace

producer::TxnResult ClassifyTxnError(TxnCall call, TxnFlags flags, const Error& err) {
  using producer::TxnState;
  TxnState state = TxnState::kAbort;
  if (flags.fatal) {
    state = TxnState::kFatal;
  } else if (!flags.requiresAbort && (flags.retriable || call == TxnCall::kInit || call == TxnCall::kAbort)) {
    state = TxnState::kRetry;
  }
  return {state, err};
}

producer::TxnResult TxnOutcome(TxnCall call, rd_kafka_error_t* error) {
  if (error == nullptr) return {};
  const TxnFlags flags{rd_kafka_error_is_fatal(error) != 0, rd_kafka_error_txn_requires_abort(error) != 0,
                       rd_kafka_error_is_retriable(error) != 0};
  const Error err(std::string("kafka: ") + callName(call) + " failed: " + rd_kafka_error_name(error) + ": " +
                      rd_kafka_error_string(error),
                  rd_kafka_error_code(error));
  rd_kafka_error_destroy(error);
  return ClassifyTxnError(call, flags, err);
}

std::optional<producer::TxnResult> Producer::unusable() const {
  if (transactionalId_.empty()) {
    return producer::TxnResult{producer::TxnState::kFatal,
                               Error("kafka: the producer was made without a transactional id: "
                                     "it makes no transactions")};
  }
  // A fatal client (fenced) may still take a call of a state it was in.
  char why[512] = {};
  if (const rd_kafka_resp_err_t err = rd_kafka_fatal_error(kafkaProducer_.get(), why, sizeof why)) {
    return producer::TxnResult{
        producer::TxnState::kFatal,
        Error(std::string("kafka: fatal producer error: ") + rd_kafka_err2name(err) + ": " + why, err)};
  }
  return std::nullopt;
}

Error Producer::startTransactions(const Options& options, const Properties& props) {
  transactionalId_ = options.transactionalId;
  progressTopic_ = options.progressTopic;
  mainQueue_.reset(rd_kafka_queue_get_main(kafkaProducer_.get()));
  if (Error err = EnsureProgressTopic(kafkaProducer_.get(), progressTopic_, kCreateTimeout)) {
    return Error::Wrap("creating the progress topic " + progressTopic_ + " failed", err);
  }
  progressHandle_.reset(rd_kafka_topic_new(kafkaProducer_.get(), progressTopic_.c_str(), nullptr));
  if (!progressHandle_) return Error(rd_kafka_err2str(rd_kafka_last_error()));
  readerProps_ = ReaderProperties(props);
  redact_ = Redactor(props);
  return Error();
}

void Producer::serveEvents(rd_kafka_t* rk, int timeoutMs) {
  rd_kafka_event_t* ev = rd_kafka_queue_poll(mainQueue_.get(), timeoutMs);
  if (ev == nullptr) return;
  // Reports and the client's errors (which librdkafka hands to this queue's
  // poll as events, whatever the configuration enables).
  switch (rd_kafka_event_type(ev)) {
    case RD_KAFKA_EVENT_DR:
      while (const rd_kafka_message_t* msg = rd_kafka_event_message_next(ev)) onDelivery(rk, msg, this);
      break;
    case RD_KAFKA_EVENT_ERROR:
      // As the error callback has it: a fatal error as __FATAL, its cause
      // read by onError.
      onError(rk, rd_kafka_event_error_is_fatal(ev) ? RD_KAFKA_RESP_ERR__FATAL : rd_kafka_event_error(ev),
              rd_kafka_event_error_string(ev), this);
      break;
    default: break;
  }
  // Destroying the event releases its records: a flush waits for that.
  rd_kafka_event_destroy(ev);
}

producer::TxnResult Producer::InitTransactions(std::chrono::milliseconds timeout) {
  if (auto no = unusable()) return *no;
  return TxnOutcome(TxnCall::kInit, rd_kafka_init_transactions(kafkaProducer_.get(), millis(timeout)));
}

producer::TxnResult Producer::BeginTransaction() {
  if (auto no = unusable()) return *no;
  return TxnOutcome(TxnCall::kBegin, rd_kafka_begin_transaction(kafkaProducer_.get()));
}

producer::TxnResult Producer::AddProgress(const producer::Progress& progress) {
  if (auto no = unusable()) return *no;
  const std::string key = ProgressKey(transactionalId_, progress.buffer);
  const std::string value = ProgressValue(transactionalId_, progress);
  // Copied by the client; no opaque: the record's outcome is the commit's.
  const rd_kafka_resp_err_t err =
      rd_kafka_producev(kafkaProducer_.get(), RD_KAFKA_V_RKT(progressHandle_.get()),
                        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_KEY(key.data(), key.size()),
                        RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()), RD_KAFKA_V_END);
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return {};
  // Refused at once: the client's fatal state, or a state in which the open
  // transaction can only be aborted.
  const TxnFlags flags{err == RD_KAFKA_RESP_ERR__FATAL, err != RD_KAFKA_RESP_ERR__FATAL, false};
  return ClassifyTxnError(TxnCall::kAddProgress, flags,
                          Error(std::string("kafka: adding the progress record failed: ") + rd_kafka_err2name(err) +
                                    ": " + rd_kafka_err2str(err),
                                err));
}

producer::TxnResult Producer::CommitTransaction(std::chrono::milliseconds timeout) {
  if (auto no = unusable()) return *no;
  return TxnOutcome(TxnCall::kCommit, rd_kafka_commit_transaction(kafkaProducer_.get(), millis(timeout)));
}

producer::TxnResult Producer::AbortTransaction(std::chrono::milliseconds timeout) {
  if (auto no = unusable()) return *no;
  // The records first, within the bound: an abort sent while the client
  // still adds the transaction's partitions was refused by the coordinator
  // with INVALID_TXN_STATE, which the client makes fatal (seen against
  // Kafka 4 when the abort followed the sends at once). Reports of records
  // that reach the broker still run; the abort then discards them.
  const auto start = std::chrono::steady_clock::now();
  (void)rd_kafka_flush(kafkaProducer_.get(), millis(timeout));
  const auto left = std::max(
      std::chrono::milliseconds(1),
      timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  return TxnOutcome(TxnCall::kAbort, rd_kafka_abort_transaction(kafkaProducer_.get(), millis(left)));
}

Result<std::optional<producer::Progress>> Producer::ReadProgress(std::string_view bufferIdentity,
                                                                 std::chrono::milliseconds timeout) {
  if (transactionalId_.empty()) return unusable()->err;
  const std::string wrap = "kafka: reading the progress topic " + progressTopic_ + " failed";
  Result<std::optional<ProgressRecord>> last =
      ReadLastRecord(readerProps_, progressTopic_, ProgressKey(transactionalId_, bufferIdentity), timeout,
                     clientLog_ ? &*clientLog_ : nullptr);
  if (!last) return Error::Wrap(wrap, Error(redact_(last.error().Text()), last.error().Code()));
  if (!*last) return std::optional<producer::Progress>();
  Result<producer::Progress> progress = ParseProgress(transactionalId_, bufferIdentity, (*last)->value);
  if (!progress) {
    return Error("kafka: the progress record at " + progressTopic_ + " [" + std::to_string((*last)->partition) +
                     "] offset " + std::to_string((*last)->offset) + " is damaged: " + progress.error().Text(),
                 progress.error().Code());
  }
  return std::optional<producer::Progress>(std::move(progress).value());
}

}  // namespace kestrel::kafka
