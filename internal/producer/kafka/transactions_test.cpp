// What a failed transaction call leaves the caller to do: the error's flags
// first (fatal over abort over retry), then the call's own default.
#include "internal/producer/kafka/transactions.h"

#include <gtest/gtest.h>

namespace kestrel::kafka {
namespace {

using producer::TxnState;

// Checks how a failed transaction call is turned into a TxnResult. The first test runs
// ClassifyTxnError over a table of calls and flags, comparing the state and requiring the cause's
// text and code to come through unchanged. The second goes through TxnOutcome, which takes the
// client's own error object, or null for success, and puts the failed call and the error's name
// before its text.
TEST(TxnErrors, FlagsDecideThenTheCall) {
  struct Case {
    TxnCall call;
    TxnFlags flags;
    TxnState want;
  };
  constexpr TxnFlags kNone{};
  constexpr TxnFlags kFatal{true, true, true};  // fenced: fatal whatever else is set
  constexpr TxnFlags kAbort{false, true, true};
  constexpr TxnFlags kRetriable{false, false, true};
  // The rows without flags pin each call's default: commit, begin and adding progress give kAbort,
  // while init and abort give kRetry.
  const Case cases[] = {
      {TxnCall::kCommit, kFatal, TxnState::kFatal},    {TxnCall::kAbort, kFatal, TxnState::kFatal},
      {TxnCall::kInit, kFatal, TxnState::kFatal},      {TxnCall::kCommit, kAbort, TxnState::kAbort},
      {TxnCall::kInit, kAbort, TxnState::kAbort},      {TxnCall::kCommit, kRetriable, TxnState::kRetry},
      {TxnCall::kBegin, kRetriable, TxnState::kRetry}, {TxnCall::kCommit, kNone, TxnState::kAbort},
      {TxnCall::kBegin, kNone, TxnState::kAbort},      {TxnCall::kAddProgress, kNone, TxnState::kAbort},
      {TxnCall::kInit, kNone, TxnState::kRetry},       {TxnCall::kAbort, kNone, TxnState::kRetry},
  };
  for (const Case& c : cases) {
    const producer::TxnResult got = ClassifyTxnError(c.call, c.flags, Error("cause", 7));
    EXPECT_EQ(got.state, c.want) << static_cast<int>(c.call) << " fatal " << c.flags.fatal << " abort "
                                 << c.flags.requiresAbort << " retriable " << c.flags.retriable;
    EXPECT_EQ(got.err.Text(), "cause");
    EXPECT_EQ(got.err.Code(), 7);
  }
}

TEST(TxnErrors, TheClientsErrorNamesTheCallAndKeepsItsCode) {
  EXPECT_TRUE(TxnOutcome(TxnCall::kCommit, nullptr).ok());
  const producer::TxnResult got = TxnOutcome(
      TxnCall::kCommit, rd_kafka_error_new(RD_KAFKA_RESP_ERR_INVALID_TXN_STATE, "%s", "the coordinator said no"));
  // rd_kafka_error_new sets none of the fatal, abort or retriable flags, so this kAbort is the
  // commit's default, as in the kCommit row with kNone.
  EXPECT_EQ(got.state, TxnState::kAbort);
  EXPECT_EQ(got.err.Text(), "kafka: committing the transaction failed: INVALID_TXN_STATE: the coordinator said no");
  EXPECT_EQ(got.err.Code(), RD_KAFKA_RESP_ERR_INVALID_TXN_STATE);
}

}  // namespace
}  // namespace kestrel::kafka
