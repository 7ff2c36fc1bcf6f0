// Transactor: drains the buffer into Kafka exactly once for read_committed
// consumers (kafka.delivery exactly_once). It is the buffer's subscriber in
// place of the Dispatcher.
//
// One transaction thread makes every producer::Transactional call and
// every send of a transaction. The buffer's delivery task hands it the
// items (moved out of the batch, in index order) through a bounded queue of
// at most maxRecords items (and at most kMostQueued, transactor.cpp); the callback waits while the queue is full, and
// until the start (InitTransactions, then ReadProgress for the buffer's
// identity) is done. Items below the progress record's `next` were carried
// by a transaction committed before: they are settled without a send.
//
// A transaction: Begin; the items sent in order (ProduceBatch, the shape
// applied to each as the Dispatcher does; each record keeps its bytes until
// its range commits); once `interval` has passed since Begin or maxRecords
// are in: buffer.Persist() (a failure: logged, a pause, again; a
// transaction never commits an item a machine failure could take back),
// AddProgress({identity, last index + 1}), CommitTransaction. Only a commit
// settles, and it settles every item of the range. The range's items keep
// their place in the buffer until then: nothing is appended again.
//
// Failures:
// - kRetry from a call: the same call again;
// - kAbort (a record's report failed, a timeout, a broker's refusal):
//   AbortTransaction, one error record (refusals of the whole topic or
//   cluster: one note per reason per 10 s), a pause that doubles while
//   aborts follow each other (pauseFirst to pauseMax, gone after a commit),
//   then the whole range again, in order, in a new transaction;
// - kFatal (fenced, the client's fatal error): no further call and no send;
//   the items stay unsettled (the producer's fatal hook stops the service);
// - a record the client refuses at once for good (ClassifyDelivery
//   kRecord) is set aside (SetAside::Put) and counts as delivered in its
//   range; when Put fails it stays in the range, the transaction aborts and
//   the range goes again;
// - a record refused for good in a broker's report: after the abort the
//   items before it go as one transaction, then it alone in a transaction
//   of its own (so alone in its batch, which a broker refuses as a whole;
//   not by ProduceAlone, which may send outside the transaction), then the
//   rest; refused again alone it is set aside, and the range goes on.
//
// Threads and locks: the callback (the buffer's delivery task), the stop's
// calls and the transaction thread meet under mu_ only (the queue, the
// intake's state, what the thread holds); the thread takes the queue in
// one swap, so an item costs no lock of its own. The reports (the
// producer's delivery thread) touch only the failures list (reportsMu_),
// and only for failed records; Commit and Abort return once every report
// of the transaction has run, and only then does the thread read it. No
// lock is held across a producer or buffer call.
//
// The stop, in the Drain's order: StopIntake (the callback takes nothing
// more and returns; the thread commits what it holds, without waiting for
// the interval, then idles), WaitIdleUntil (idle: no open transaction and
// nothing held), Abandon (the producer purges what is in flight; the open
// transaction is left, for the next start's InitTransactions to abort;
// what it held stays unsettled), WaitIdle.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/buffer/buffer.h"
#include "internal/dispatcher/drain.h"
#include "internal/metrics/handles.h"
#include "internal/producer/producer.h"
#include "internal/producer/setaside.h"
#include "internal/producer/transactional.h"
#include "internal/record/shape.h"
#include "kit/httpserver/abortnotes.h"
#include "kit/logger/logger.h"
#include "kit/metrics/collectable.h"
#include "kit/result/result.h"
#include "kit/sys/fatal.h"
#include "kit/sys/mutex.h"

namespace kestrel::dispatcher {

struct TransactorOptions {
  // A transaction is committed this long after it began, or sooner once it
  // holds maxRecords records.
  std::chrono::milliseconds interval{100};
  // Measured: the drain's rate is bound by the commit's pause (tens of ms)
  // against the time the records take to send, so a transaction must hold
  // a few hundred milliseconds of a full drain's sends to keep up with the
  // at-least-once drain (bench/RESULTS.md); each record is held in memory
  // until its commit.
  int64_t maxRecords = 200000;
  // The pause after an abort (and after a failed Persist, Begin or start
  // call): `pauseFirst`, doubled for each further one in a row up to
  // `pauseMax`, gone after a commit.
  std::chrono::milliseconds pauseFirst{100};
  std::chrono::milliseconds pauseMax{10000};
  // The bound of one InitTransactions, CommitTransaction or
  // AbortTransaction call (kRetry past it), and of ReadProgress.
  std::chrono::milliseconds callTimeout{5000};
  std::chrono::milliseconds progressTimeout{30000};
};

struct TransactorDeps {
  // The sends; the same object as `transactional` (the Kafka producer).
  producer::KafkaProducer& producer;
  producer::Transactional& transactional;
  logger::Logger log;  // the service's main logger
  buffer::Buffer& buffer;
  // The value's framing and the record key, applied to each item as the
  // Dispatcher applies it.
  record::Shape shape = {};
  metrics::TransactionMetrics metrics;
  // The time from an item's first append to the commit that carried it, in
  // seconds, for the items this process appended (null: not observed).
  metrics::AtomicHistogram* deliveryLatency = nullptr;
  // Where the records Kafka refuses for good go (null: they are sent again
  // as any failed record).
  producer::SetAside* setAside = nullptr;
  TransactorOptions options = {};
};

class Transactor final : public Drain {
  struct Token {};  // only New builds a Transactor

 public:
  // The pause between attempts; tests replace it, and `fatal` (a log record
  // that cannot be written; by default the process's fatal exit).
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  // Refuses a buffer without an identity (its progress could be taken by
  // another buffer's), an interval or maxRecords below 1. Starts the
  // transaction thread, which starts the transactions at once.
  static Result<std::unique_ptr<Transactor>> New(TransactorDeps deps, sys::Fatal fatal = nullptr,
                                                 Sleep sleep = nullptr);

  // Hands `batch` to the transaction thread, in order, moving the items'
  // bytes out; waits while the queue is full or the start is not done, and
  // returns at once, leaving the rest unsettled, once the stop began or the
  // producer failed for good. Called from one thread at a time (the
  // buffer's delivery task).
  void Take(std::span<buffer::Item> batch) EXCLUDES(mu_);

  // Take bound to this object, for Buffer::Subscribe.
  buffer::Subscriber Callback() override;
  void StopIntake() override EXCLUDES(mu_);
  void Abandon() override EXCLUDES(mu_);
  // The number returned is that of the records the thread still holds (at
  // least 1 while a transaction is open).
  int32_t WaitIdleUntil(std::chrono::steady_clock::time_point deadline) override EXCLUDES(mu_);
  void WaitIdle() override EXCLUDES(mu_);

  struct Record;  // one item of a transaction (defined in the source)
  Transactor(Token, TransactorDeps deps, sys::Fatal fatal, Sleep sleep);
  ~Transactor() override;
  Transactor(const Transactor&) = delete;
  Transactor& operator=(const Transactor&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  using RecordPtr = std::unique_ptr<Record>;
  // A report's failure, kept for the thread to read after Commit or Abort.
  struct Failure {
    Record* record;
    Error err;
    bool atOnce;  // reported before the send's call returned
  };
  // Where the intake stands; it only moves on.
  enum class Intake : uint8_t { kOpen, kStopped, kAbandoned };

  void run() EXCLUDES(mu_);
  // InitTransactions and ReadProgress; false when the thread is to end.
  bool start();
  // One turn of the loop; false when the thread is to end (dead,
  // abandoned, destroyed).
  bool step();
  // Moves the queued items into the backlog as records; those a committed
  // transaction carried before the start are settled.
  void takeQueued() EXCLUDES(mu_);
  RecordPtr load(buffer::Item& item);
  void recycle(RecordPtr r);
  // Begins a transaction if none is open and sends the backlog's records
  // it has room for.
  bool fill();
  bool begin();
  void send(size_t n);
  // Reads the failures reported at once by the sends just started: a
  // record refused for good is set aside, any other dooms the transaction.
  void settleAtOnce() EXCLUDES(reportsMu_);
  // Set aside `r`; false (logged) when the keeper refused it.
  bool putAside(Record& r, const Error& refused, producer::RecordReason reason);
  // Persist, AddProgress and CommitTransaction, or the abort.
  bool finish() EXCLUDES(reportsMu_);
  // Calls `call` again while it answers kRetry and the stop did not give up.
  producer::TxnResult untilDone(const std::function<producer::TxnResult()>& call);
  void committed(Clock::time_point began, int64_t next) EXCLUDES(reportsMu_);
  // AbortTransaction, its record or note, and what the range does next.
  bool abort(const producer::TxnResult& why) EXCLUDES(reportsMu_);
  void noteAbort(const Error& err, size_t records);
  void pause();
  void logSkipped();
  // Tells the stop what the thread holds, and whether it is idle.
  void publish(Intake in) EXCLUDES(mu_);
  // kFatal: no further call; always false.
  bool died() EXCLUDES(mu_);
  // The intake as the thread sees it (destroyed: abandoned).
  Intake intake() EXCLUDES(mu_);
  Clock::duration interval() const { return deps_.options.interval; }
  void mustLog(const Error& logErr);
  // A failed record's report, on any thread.
  void reported(Record& r, const Error& err) EXCLUDES(reportsMu_);

  TransactorDeps deps_;
  sys::Fatal fatal_;
  Sleep sleep_;
  httpserver::AbortNotes refusalNotes_;  // refusals of the topic or cluster

  // Shared with the callback and the stop.
  sys::Mutex mu_;
  sys::CondVar roomCv_;  // the callback waits for room or the start
  sys::CondVar workCv_;  // the thread waits for items, its deadline or a pause
  sys::CondVar idleCv_;  // the stop waits for the thread to idle
  std::vector<buffer::Item> queue_ GUARDED_BY(mu_);
  Intake intake_ GUARDED_BY(mu_) = Intake::kOpen;
  bool started_ GUARDED_BY(mu_) = false;  // InitTransactions and ReadProgress are done
  bool dead_ GUARDED_BY(mu_) = false;     // kFatal: nothing more is done
  bool quit_ GUARDED_BY(mu_) = false;     // the destructor's
  int32_t holding_ GUARDED_BY(mu_) = 0;   // records held, for WaitIdleUntil
  // The thread saw the stop and holds nothing (or is dead, or has ended).
  bool idle_ GUARDED_BY(mu_) = false;

  sys::Mutex reportsMu_;
  std::vector<Failure> failures_ GUARDED_BY(reportsMu_);

  // The transaction thread's own (no lock).
  std::vector<buffer::Item> taken_;  // the queue, swapped out
  std::deque<RecordPtr> backlog_;    // taken, not in the open transaction
  std::vector<RecordPtr> range_;     // the open transaction's, in order
  std::vector<RecordPtr> spare_;     // records for reuse
  std::vector<producer::Outgoing> outgoing_;
  std::vector<Failure> seen_;  // failures_, swapped out
  bool open_ = false;          // a transaction is open
  bool doomed_ = false;        // a record failed at once: the transaction aborts
  Error doomErr_;              // why
  Clock::time_point began_;
  size_t limit_ = 0;         // records the open transaction takes
  int64_t aloneIndex_ = -1;  // the record to send in a transaction of its own
  int pauses_ = 0;           // pauses in a row since the last commit
  int64_t skipBelow_ = 0;    // the progress record's next
  int64_t skipped_ = 0;
  int64_t firstSkipped_ = -1;
  bool skipLogged_ = false;
  Clock::time_point nextFlush_;  // of the failure notes
  std::thread thread_;
};

}  // namespace kestrel::dispatcher
