// Transactor: the transaction thread's loop over the queue the buffer's
// delivery task fills, the commit of a range, the abort and what comes
// after it (the range again, a record refused for good alone, then set
// aside), and the stop.
#include "internal/dispatcher/transactor.h"

#include <pthread.h>

#include <algorithm>
#include <string_view>

#include "internal/producer/refusal.h"

namespace kestrel::dispatcher {
namespace {

// Set while the transaction thread starts sends: a report that arrives on
// it then came before the producer returned, i.e. at once.
thread_local bool tlSending = false;

// How often the thread writes the failure notes that came due.
constexpr std::chrono::seconds kNoteFlush{1};
// The buffer a record keeps for its next item; a larger item's goes.
constexpr size_t kKeptItemBytes = 4096;
// The most items the callback queues for the thread (fewer under a smaller
// maxRecords): enough to cover a commit's pause at a million items a
// second, so that the delivery task keeps taking meanwhile, without a
// second transaction's worth of items held twice.
constexpr size_t kMostQueued = 65536;

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

struct Transactor::Record final : producer::Delivery {
  explicit Record(Transactor& t) : owner(t) {}
  // A success needs no word: the commit says it for every record.
  void Delivered(Error err) override {
    if (err) owner.reported(*this, err);
  }

  Transactor& owner;
  int64_t index = -1;
  std::string value;  // the item after the shape's frame
  std::string keyText;
  std::string_view key;
  buffer::AppendTime appended;
  bool kept = false;  // set aside: delivered as far as the range goes, never sent again
};

Result<std::unique_ptr<Transactor>> Transactor::New(TransactorDeps deps, sys::Fatal fatal, Sleep sleep) {
  if (deps.buffer.Identity().empty()) {
    return Error("exactly-once delivery needs a buffer with an identity, and this one has none");
  }
  if (deps.options.interval.count() < 1 || deps.options.maxRecords < 1) {
    return Error("a transaction needs an interval of at least 1ms and at least 1 record");
  }
  if (!fatal) fatal = sys::ExitOnFatal;
  return std::make_unique<Transactor>(Token{}, std::move(deps), std::move(fatal), std::move(sleep));
}

Transactor::Transactor(Token, TransactorDeps deps, sys::Fatal fatal, Sleep sleep)
    : deps_(std::move(deps)),
      fatal_(std::move(fatal)),
      sleep_(std::move(sleep)),
      refusalNotes_(
          [this](std::string_view note, uint64_t records) {
            mustLog(deps_.log.LogError(
                {"msg", "could not ingest data into Kafka", "error", note, "records", static_cast<int64_t>(records)}));
          },
          producer::SetAside::kNotePeriod) {
  if (!sleep_) {
    // A pause that Abandon cuts short.
    sleep_ = [this](std::chrono::milliseconds d) {
      const auto deadline = Clock::now() + d;
      sys::MutexLock lock(mu_);
      while (!quit_ && intake_ != Intake::kAbandoned && workCv_.WaitUntil(mu_, deadline)) {}
    };
  }
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "transactions");
    run();
  });
}

Transactor::~Transactor() {
  {
    sys::MutexLock lock(mu_);
    quit_ = true;
  }
  workCv_.NotifyAll();
  roomCv_.NotifyAll();
  idleCv_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

buffer::Subscriber Transactor::Callback() {
  return [this](std::span<buffer::Item> batch) { Take(batch); };
}

void Transactor::Take(std::span<buffer::Item> batch) {
  const size_t room = std::min(static_cast<size_t>(deps_.options.maxRecords), kMostQueued);
  size_t next = 0;
  sys::MutexLock lock(mu_);
  while (next < batch.size()) {
    while (intake_ == Intake::kOpen && !dead_ && !quit_ && (!started_ || queue_.size() >= room)) roomCv_.Wait(mu_);
    if (intake_ != Intake::kOpen || dead_ || quit_) return;  // the rest stays unsettled
    const size_t n = std::min(room - queue_.size(), batch.size() - next);
    for (size_t i = 0; i < n; ++i) queue_.push_back(std::move(batch[next + i]));
    next += n;
    workCv_.NotifyOne();
  }
}

void Transactor::StopIntake() {
  {
    sys::MutexLock lock(mu_);
    if (intake_ == Intake::kOpen) intake_ = Intake::kStopped;
  }
  roomCv_.NotifyAll();
  workCv_.NotifyAll();
}

void Transactor::Abandon() {
  {
    sys::MutexLock lock(mu_);
    intake_ = Intake::kAbandoned;
  }
  roomCv_.NotifyAll();
  workCv_.NotifyAll();
  // The thread purges again once it has seen this, for a send it started
  // meanwhile.
  deps_.producer.PurgeInFlight();
}

int32_t Transactor::WaitIdleUntil(std::chrono::steady_clock::time_point deadline) {
  sys::MutexLock lock(mu_);
  while (!idle_) {
    if (!idleCv_.WaitUntil(mu_, deadline)) break;
  }
  return idle_ ? 0 : std::max<int32_t>(holding_, 1);
}

void Transactor::WaitIdle() {
  sys::MutexLock lock(mu_);
  while (!idle_) idleCv_.Wait(mu_);
}

Transactor::Intake Transactor::intake() {
  sys::MutexLock lock(mu_);
  return quit_ ? Intake::kAbandoned : intake_;
}

void Transactor::run() {
  if (start()) {
    nextFlush_ = Clock::now() + kNoteFlush;
    while (step()) {}
  }
  // Dead, abandoned or ended: no further call. A send started after
  // Abandon's purge is purged here; what the thread held stays unsettled
  // (and its records stay, for reports that may still come).
  if (intake() == Intake::kAbandoned) deps_.producer.PurgeInFlight();
  sys::MutexLock lock(mu_);
  idle_ = true;
  holding_ = 0;
  idleCv_.NotifyAll();
  roomCv_.NotifyAll();
  while (!quit_) workCv_.Wait(mu_);
}

bool Transactor::start() {
  for (;;) {
    const producer::TxnResult r = deps_.transactional.InitTransactions(deps_.options.callTimeout);
    if (r.ok()) break;
    if (r.state == producer::TxnState::kFatal) return died();
    if (r.state != producer::TxnState::kRetry) {
      mustLog(deps_.log.LogError({"msg", "could not start the Kafka transactions", "error", r.err}));
    }
    pause();
    if (intake() != Intake::kOpen) return false;
  }
  const std::string& identity = deps_.buffer.Identity();
  for (;;) {
    Result<std::optional<producer::Progress>> read =
        deps_.transactional.ReadProgress(identity, deps_.options.progressTimeout);
    if (read) {
      if (*read && (*read)->buffer == identity) skipBelow_ = (*read)->next;
      break;
    }
    mustLog(deps_.log.LogError({"msg", "could not read the delivery progress from Kafka", "error", read.error()}));
    pause();
    if (intake() != Intake::kOpen) return false;
  }
  pauses_ = 0;
  {
    sys::MutexLock lock(mu_);
    started_ = true;
  }
  roomCv_.NotifyAll();
  return true;
}

bool Transactor::step() {
  const Intake in = intake();
  if (in == Intake::kAbandoned) return false;
  if (in == Intake::kOpen) {
    takeQueued();
  } else {
    logSkipped();
  }
  if (!fill()) return false;
  publish(in);
  if (open_ && (doomed_ || range_.size() >= limit_ || in != Intake::kOpen || Clock::now() >= began_ + interval())) {
    if (!finish()) return false;
    publish(in);
    return true;
  }
  if (const auto now = Clock::now(); now >= nextFlush_) {
    refusalNotes_.Flush(now);
    if (deps_.setAside != nullptr) deps_.setAside->Flush(now);
    nextFlush_ = now + kNoteFlush;
  }
  // Nothing to do before the deadline but take what comes.
  const auto deadline = open_ ? std::min(began_ + interval(), nextFlush_) : nextFlush_;
  bool timedOut = false;
  {
    sys::MutexLock lock(mu_);
    while (!quit_ && intake_ == in && (in != Intake::kOpen || queue_.empty())) {
      if (!workCv_.WaitUntil(mu_, deadline)) {
        timedOut = true;
        break;
      }
    }
  }
  // The skipped items came in one go at the start; a quiet moment after
  // them ends the count.
  if (timedOut && !open_ && backlog_.empty()) logSkipped();
  return true;
}

void Transactor::takeQueued() {
  {
    sys::MutexLock lock(mu_);
    if (queue_.empty() || backlog_.size() >= static_cast<size_t>(deps_.options.maxRecords)) return;
    taken_.swap(queue_);
  }
  roomCv_.NotifyAll();
  for (buffer::Item& item : taken_) {
    if (item.index < skipBelow_) {
      // A transaction committed before this start carried it.
      deps_.buffer.Settle(item.index);
      if (skipped_++ == 0) firstSkipped_ = item.index;
      continue;
    }
    logSkipped();
    backlog_.push_back(load(item));
  }
  taken_.clear();
}

Transactor::RecordPtr Transactor::load(buffer::Item& item) {
  RecordPtr r;
  if (spare_.empty()) {
    r = std::make_unique<Record>(*this);
  } else {
    r = std::move(spare_.back());
    spare_.pop_back();
  }
  r->index = item.index;
  r->appended = item.appended;
  r->kept = false;
  const record::Shape& shape = deps_.shape;
  if (shape.FrameSize() == 0) {
    r->value = std::move(item.data);
  } else {
    shape.Frame(item.data, &r->value);
  }
  r->key = {};
  if (shape.Keyed()) {
    std::string_view key;
    if (shape.Key(std::string_view(r->value).substr(shape.FrameSize()), &r->keyText, &key)) r->key = key;
  }
  return r;
}

void Transactor::recycle(RecordPtr r) {
  if (r->value.capacity() > kKeptItemBytes) std::string().swap(r->value);
  spare_.push_back(std::move(r));
}

bool Transactor::fill() {
  if (backlog_.empty() || (open_ && range_.size() >= limit_)) return true;
  if (!open_ && !begin()) return false;
  send(std::min(limit_ - range_.size(), backlog_.size()));
  return true;
}

bool Transactor::begin() {
  for (;;) {
    const producer::TxnResult r = deps_.transactional.BeginTransaction();
    if (r.ok()) break;
    if (r.state == producer::TxnState::kFatal) return died();
    if (r.state != producer::TxnState::kRetry) {
      mustLog(deps_.log.LogError({"msg", "could not begin a Kafka transaction", "error", r.err}));
    }
    pause();
    if (intake() == Intake::kAbandoned) return false;
  }
  open_ = true;
  began_ = Clock::now();
  limit_ = static_cast<size_t>(deps_.options.maxRecords);
  if (aloneIndex_ >= 0) {
    // The records before the one to go alone form a transaction, then it
    // alone forms the next.
    const auto at =
        std::find_if(backlog_.begin(), backlog_.end(), [this](const RecordPtr& r) { return r->index == aloneIndex_; });
    if (at == backlog_.end()) {
      aloneIndex_ = -1;
    } else {
      const auto before = static_cast<size_t>(at - backlog_.begin());
      limit_ = before == 0 ? 1 : std::min(limit_, before);
    }
  }
  return true;
}

void Transactor::send(size_t n) {
  outgoing_.clear();
  for (size_t i = 0; i < n; ++i) {
    RecordPtr r = std::move(backlog_.front());
    backlog_.pop_front();
    if (!r->kept) outgoing_.push_back({bytesOf(r->value), r.get(), bytesOf(r->key)});
    range_.push_back(std::move(r));
  }
  if (outgoing_.empty()) return;
  // From here a report may come at any moment; the records stay where they
  // are until the commit or the abort. A record to go alone is sent so too:
  // alone in its transaction, it is alone in its batch, and ProduceAlone
  // may take another client, outside the transaction.
  tlSending = true;
  deps_.producer.ProduceBatch(deps_.log, outgoing_);
  tlSending = false;
  settleAtOnce();
}

void Transactor::reported(Record& r, const Error& err) {
  sys::MutexLock lock(reportsMu_);
  failures_.push_back({&r, err, tlSending});
}

void Transactor::settleAtOnce() {
  seen_.clear();
  {
    sys::MutexLock lock(reportsMu_);
    std::erase_if(failures_, [this](Failure& f) {
      if (!f.atOnce) return false;
      seen_.push_back(std::move(f));
      return true;
    });
  }
  for (const Failure& f : seen_) {
    const producer::Classified c = producer::ClassifyDelivery(f.err.Code());
    if (c.refusal == producer::Refusal::kRecord && deps_.setAside != nullptr && putAside(*f.record, f.err, c.reason)) {
      continue;
    }
    // Not in Kafka and not kept: the range cannot commit as it is.
    if (!doomed_) doomErr_ = f.err;
    doomed_ = true;
  }
  seen_.clear();
}

bool Transactor::putAside(Record& r, const Error& refused, producer::RecordReason reason) {
  const std::string_view item = std::string_view(r.value).substr(deps_.shape.FrameSize());
  Error keepErr = deps_.setAside->Put(item, reason, refused);
  if (!keepErr) {
    r.kept = true;
    return true;
  }
  mustLog(deps_.log.LogError(
      {"msg", "could not set aside a record Kafka refuses for good", "error", keepErr, "refused", refused}));
  return false;
}

bool Transactor::finish() {
  if (!doomed_) {
    // A report failed already: the commit would only fail.
    sys::MutexLock lock(reportsMu_);
    if (!failures_.empty()) {
      doomed_ = true;
      doomErr_ = failures_.front().err;
    }
  }
  if (doomed_) return abort({producer::TxnState::kAbort, doomErr_});
  const Clock::time_point began = Clock::now();
  while (Error err = deps_.buffer.Persist()) {
    mustLog(deps_.log.LogError({"msg", "could not make the local queue durable before a Kafka commit", "error", err}));
    pause();
    if (intake() == Intake::kAbandoned) return false;
  }
  const producer::Progress progress{deps_.buffer.Identity(), range_.back()->index + 1};
  producer::TxnResult r = untilDone([&] { return deps_.transactional.AddProgress(progress); });
  if (r.ok()) r = untilDone([&] { return deps_.transactional.CommitTransaction(deps_.options.callTimeout); });
  switch (r.state) {
    case producer::TxnState::kDone: committed(began, progress.next); return true;
    case producer::TxnState::kAbort: return abort(r);
    case producer::TxnState::kFatal: return died();
    case producer::TxnState::kRetry: return false;  // abandoned meanwhile
  }
  return false;
}

producer::TxnResult Transactor::untilDone(const std::function<producer::TxnResult()>& call) {
  for (;;) {
    producer::TxnResult r = call();
    if (r.state != producer::TxnState::kRetry || intake() == Intake::kAbandoned) return r;
  }
}

void Transactor::committed(Clock::time_point began, int64_t next) {
  const Clock::time_point now = Clock::now();
  deps_.metrics.committed.Increment();
  deps_.metrics.commitDelay.Observe(std::chrono::duration<double>(now - began).count());
  deps_.metrics.progressIndex.Set(static_cast<double>(next));
  if (range_.size() == 1 && range_.front()->index == aloneIndex_) aloneIndex_ = -1;
  for (RecordPtr& r : range_) {
    deps_.buffer.Settle(r->index);
    if (deps_.deliveryLatency != nullptr && r->appended.stamp > 0) {
      const auto took = now.time_since_epoch() - std::chrono::nanoseconds(r->appended.stamp);
      deps_.deliveryLatency->Observe(std::chrono::duration<double>(took).count());
    }
    recycle(std::move(r));
  }
  range_.clear();
  open_ = false;
  pauses_ = 0;
  sys::MutexLock lock(reportsMu_);
  failures_.clear();
}

bool Transactor::abort(const producer::TxnResult& why) {
  const producer::TxnResult r =
      untilDone([this] { return deps_.transactional.AbortTransaction(deps_.options.callTimeout); });
  if (r.state == producer::TxnState::kFatal) return died();
  if (r.state == producer::TxnState::kRetry) return false;  // abandoned meanwhile
  // An abort that failed otherwise leaves the next Begin to find out.
  deps_.metrics.aborted.Increment();
  open_ = false;
  doomed_ = false;
  seen_.clear();
  {
    sys::MutexLock lock(reportsMu_);
    seen_.swap(failures_);
  }
  // The lowest record refused for good in a report (every report has run).
  const Failure* refused = nullptr;
  producer::Classified refusal;
  for (const Failure& f : seen_) {
    const producer::Classified c = producer::ClassifyDelivery(f.err.Code());
    if (c.refusal != producer::Refusal::kRecord || deps_.setAside == nullptr) continue;
    if (refused == nullptr || f.record->index < refused->record->index) {
      refused = &f;
      refusal = c;
    }
  }
  // The reason: a record's own refusal, else the call's, else the first
  // report's (the others of an aborted transaction only say it ended).
  const Error& reason = refused != nullptr ? refused->err : (why.err || seen_.empty()) ? why.err : seen_.front().err;
  noteAbort(reason, range_.size());
  bool again = true;  // the range goes again after a pause
  if (refused != nullptr) {
    if (range_.size() == 1 && refused->record->index == aloneIndex_) {
      // Refused alone: its own refusal. Kept, it goes on in the range as
      // delivered; not kept, it goes alone again.
      if (putAside(*refused->record, refused->err, refusal.reason)) {
        aloneIndex_ = -1;
        again = false;
      }
    } else {
      aloneIndex_ = refused->record->index;
      again = false;
    }
  }
  seen_.clear();
  for (auto it = range_.rbegin(); it != range_.rend(); ++it) backlog_.push_front(std::move(*it));
  range_.clear();
  doomErr_ = Error();
  if (again) pause();
  return intake() != Intake::kAbandoned;
}

void Transactor::noteAbort(const Error& err, size_t records) {
  if (producer::ClassifyDelivery(err.Code()).refusal == producer::Refusal::kCluster) {
    // Every transaction meets it: one note per reason and period.
    (void)refusalNotes_.Note(err.Text(), err.Text());
    return;
  }
  mustLog(deps_.log.LogError({"msg", "aborted a Kafka transaction; its records are sent again", "error", err, "records",
                              static_cast<int64_t>(records)}));
}

void Transactor::pause() {
  std::chrono::milliseconds d = deps_.options.pauseFirst;
  for (int i = 0; i < pauses_ && d < deps_.options.pauseMax; ++i) d *= 2;
  ++pauses_;
  sleep_(std::min(d, deps_.options.pauseMax));
}

void Transactor::logSkipped() {
  if (skipped_ == 0 || skipLogged_) return;
  skipLogged_ = true;
  (void)deps_.log.LogInfo({"msg", "skipped the items a transaction committed before this start", "items", skipped_,
                           "from", firstSkipped_, "progress", skipBelow_});
}

void Transactor::publish(Intake in) {
  size_t held = range_.size() + backlog_.size();
  if (open_ && held == 0) held = 1;
  sys::MutexLock lock(mu_);
  holding_ = static_cast<int32_t>(std::min<size_t>(held, std::numeric_limits<int32_t>::max()));
  idle_ = in != Intake::kOpen && held == 0;
  if (idle_) idleCv_.NotifyAll();
}

bool Transactor::died() {
  {
    sys::MutexLock lock(mu_);
    dead_ = true;
  }
  roomCv_.NotifyAll();
  return false;
}

void Transactor::mustLog(const Error& logErr) {
  if (logErr) fatal_(logErr);
}

}  // namespace kestrel::dispatcher
