// The batch replay: the reader on the caller's thread, the sends in slots,
// the recorder on a thread of its own for the life of the file's replay.
#include "internal/failover/batch.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "internal/coord/slotpool.h"
#include "internal/event/event.h"
#include "internal/failover/eventtext.h"
#include "internal/failover/failwriter.h"
#include "internal/failover/sink.h"
#include "kit/sys/mutex.h"

namespace kestrel::failover {

namespace {

// The buffers a slot keeps for its next send; a larger line's go.
constexpr size_t kKeptBytes = 4096;
// Most sends handed to the producer in one call (the reader gathers them
// while free slots last; it sends what it has before it waits for a slot).
constexpr size_t kSendBatch = 64;

// The sampled record: always at log level "debug", else 2 in 100.
bool sampled(bool debug) {
  if (debug) return true;
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<int>(0, 99)(rng) < 2;
}

// The event's values for an error record, from a line that decoded before.
std::string valuesOf(const std::string& line) {
  event::Event event;
  (void)event::DecodeEventInto(line, &event);
  return EventValues(event);
}

// Set while the sender thread hands sends to the producer: a report that
// arrives on it then came before the producer returned, i.e. at once (the
// producer's delivery thread starts no sends).
thread_local bool tlSending = false;

struct Batch {
  // The reader's until it closes the batch.
  int64_t lines = 0;      // lines read
  int64_t tolerated = 0;  // unparsable lines dropped
  int64_t sent = 0;       // sends started
  std::unique_ptr<FailWriter> writer;
  // Where its set-aside lines begin in the parsing-error file (kept after
  // the writer is closed, to cut them again if the batch is not recorded).
  std::optional<FailWriter::Start> setAside;

  // Failed ingests so far: the reader (encoding) and the reports.
  std::atomic<int64_t> failures{0};
  std::atomic<bool> lost{false};
  // Sends not yet reported once the reader closed the batch: the reports
  // subtract as they come, the reader adds `sent` when it closes it, so it
  // reaches 0 exactly once, after both.
  std::atomic<int64_t> pending{0};
  // Set by the reader under Replay::mu_, where the recorder reads it.
  std::atomic<bool> closed{false};
};

class Replay {
 public:
  Replay(const Env& env, const ReplayOptions& options, const FileInput& in)
      : env_(env),
        options_(options),
        in_(in),
        sink_(MakeSink(options.throughBuffer, env.producer, env.buffer, env.shape)),
        fileLines_(in.fileLineCount),
        slots_(options.concurrency, [this] { return std::make_unique<Send>(*this); }) {}

  Error Run();

 private:
  struct Send final : Parcel {
    explicit Send(Replay& r) : owner(r) {}
    void Delivered(Error err) override { owner.delivered(*this, err, tlSending); }
    void Refused(const Error& err) override { owner.refused(*this, err); }

    Replay& owner;
    Batch* batch = nullptr;
    // The line as read, for the error record of a send Kafka refuses (it
    // is decoded again then): a slot keeps a copy of the line rather than
    // the decoded event, the smaller of the two to write for every send.
    std::string line;
  };

  void read();
  void handleEvent(Batch& batch, const std::string& line);
  // A free slot's record: one the reader took ahead, else every slot free
  // now, else (once the gathered sends are on their way) the next to be
  // freed.
  Send& takeSlot();
  void sendGathered() EXCLUDES(sendMu_);
  void sendLoop() EXCLUDES(sendMu_);
  void delivered(Send& send, const Error& err, bool atOnce) EXCLUDES(mu_);
  void refused(Send& send, const Error& err) EXCLUDES(mu_);
  // The send is reported: its batch counts it, its slot is free again.
  void release(Send& send) EXCLUDES(mu_);
  // A send Kafka refused for good, kept by the set-aside: true. Otherwise
  // (another refusal, no set-aside, or the keeper failed) it is the
  // buffer's. Only a refusal the client made at once is the record's own:
  // a broker refuses a whole batch for one record in it, with the same code
  // for each, so a reported one goes to the buffer, whose dispatcher sends
  // the record again alone before it sets it aside.
  bool keptForGood(const Send& send, const Error& err, bool atOnce) const;
  // Counts one failed ingest of the batch; true while it is tolerated.
  bool toleratedFailure(Batch& batch) const {
    return options_.permitErrors && batch.failures.fetch_add(1) < options_.concurrency * options_.errorThreshold;
  }
  bool toleratedLine(Batch& batch) const {
    if (!options_.permitErrors || batch.tolerated >= options_.errorThreshold) return false;
    ++batch.tolerated;
    return true;
  }

  Batch& open() EXCLUDES(mu_);
  void close(Batch& batch) EXCLUDES(mu_);
  bool settled(const Batch& batch) const REQUIRES(mu_) { return batch.closed.load() && batch.pending.load() == 0; }
  void recordLoop() EXCLUDES(mu_);
  void record(std::vector<std::unique_ptr<Batch>>& batches);

  FailWriter* writer(Batch& batch);
  void setAside(Batch& batch, std::string_view line);
  void setAsideLong(Batch& batch, std::string_view head);
  // The batch (and so the file) cannot be finished now.
  void lose(Batch& batch, const Error& cause) EXCLUDES(mu_);
  void fail(const Error& err) EXCLUDES(mu_);
  void must(const Error& err) const { Must(env_.fatal, err); }

  const Env& env_;
  const ReplayOptions options_;
  const FileInput& in_;
  const std::unique_ptr<Sink> sink_;  // the reader prepares, the sender hands over
  int64_t fileLines_;                 // lines read so far, the reader's: numbers the lines in records

  event::Event event_;  // the reader's decoding target, reused line after line
  std::string line_;
  std::vector<Send*> spare_;       // slots the reader took and has not filled yet
  std::vector<Parcel*> gathered_;  // filled slots not yet handed to the sender

  sys::Mutex sendMu_;
  sys::CondVar sendCv_;
  std::vector<Parcel*> queued_ GUARDED_BY(sendMu_);  // for the sender
  bool senderIdle_ GUARDED_BY(sendMu_) = false;
  bool readerDone_ GUARDED_BY(sendMu_) = false;  // nothing more will be queued

  sys::Mutex mu_;
  sys::CondVar settledCv_;                                      // the recorder waits here
  std::deque<std::unique_ptr<Batch>> batches_ GUARDED_BY(mu_);  // not yet recorded, in file order
  bool reading_ GUARDED_BY(mu_) = true;
  Error failure_ GUARDED_BY(mu_);    // the first one
  std::atomic<bool> failed_{false};  // the reader stops at the next line

  // The recorder's.
  bool recording_ = true;
  std::optional<FailWriter::Start> cutFrom_;  // the first unrecorded set-aside line

  // Its records refer to this replay: Run returns only once every send has
  // reported and given its slot back.
  coord::SlotPool<Send> slots_;
};

Error Replay::Run() {
  std::thread recorder;
  std::thread sender;
  try {
    recorder = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "replay-record");
      recordLoop();
    });
    sender = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "replay-send");
      sendLoop();
    });
  } catch (const std::exception& e) {
    fail(Error(std::string("can not start the replay's threads: ") + e.what()));
  }
  // Without both threads nothing is read: the file stays as it was.
  if (sender.joinable()) read();
  {
    sys::MutexLock lock(sendMu_);
    readerDone_ = true;
  }
  sendCv_.NotifyOne();
  {
    sys::MutexLock lock(mu_);
    reading_ = false;
  }
  settledCv_.NotifyAll();
  if (sender.joinable()) sender.join();
  if (recorder.joinable()) recorder.join();
  // The recorder ended once every batch settled, i.e. every report came;
  // this waits for the last of them to have let go of its slot.
  slots_.WaitIdle();
  if (cutFrom_) FailWriter::Discard(*cutFrom_, env_.log, env_.fatal);
  sys::MutexLock lock(mu_);
  return failure_;
}

Batch& Replay::open() {
  auto batch = std::make_unique<Batch>();
  Batch& b = *batch;
  sys::MutexLock lock(mu_);
  batches_.push_back(std::move(batch));
  return b;
}

void Replay::close(Batch& batch) {
  if (batch.writer) {
    // Durability order: the set-aside lines are on disk before the batch
    // can be recorded, and before the next batch sets any aside.
    if (Error err = batch.writer->Flush(env_.log)) lose(batch, err);
    batch.setAside = batch.writer->From();
    batch.writer.reset();
  }
  bool settled = false;
  {
    sys::MutexLock lock(mu_);
    batch.closed.store(true);
    settled = batch.pending.fetch_add(batch.sent) + batch.sent == 0;
  }
  // Else the last report wakes the recorder.
  if (settled) settledCv_.NotifyAll();
}

void Replay::read() {
  Batch* batch = &open();
  for (;;) {
    if (failed_.load(std::memory_order_acquire)) break;
    const LineReader::Kind kind = in_.reader.Next(&line_);
    if (kind == LineReader::Kind::kEnd) break;
    if (kind == LineReader::Kind::kError) {
      fail(Error::Wrap("can not read " + in_.claimedPath, in_.reader.error()));
      break;
    }
    // A stop leaves this line unread as far as the file's count goes.
    if (env_.stop.Raised()) break;
    ++batch->lines;
    ++fileLines_;

    if (kind == LineReader::Kind::kLong) {
      must(env_.log.LogError(
          {"msg", "failed to unmarshal line " + std::to_string(fileLines_) + " of " + in_.claimedPath, "error",
           "line longer than " + std::to_string(LineReader::kMaxLine) + " bytes with its end"}));
      if (toleratedLine(*batch)) continue;  // the next read passes over the rest of it
      setAsideLong(*batch, line_);
    } else if (line_.empty()) {
      must(env_.log.LogInfo({"msg", "eventdata empty - skipping line"}));
      continue;
    } else if (Error err = event::DecodeEventInto(line_, &event_)) {
      must(env_.log.LogError({"msg", "failed to unmarshal " + line_, "error", err}));
      if (toleratedLine(*batch)) continue;
      setAside(*batch, line_);
    } else {
      handleEvent(*batch, line_);
    }
    if (batch->lines >= options_.batchSize) {
      close(*batch);
      batch = &open();
    }
  }
  sendGathered();
  for (Send* send : spare_) slots_.Give(*send);
  spare_.clear();
  close(*batch);
}

Replay::Send& Replay::takeSlot() {
  if (spare_.empty() && slots_.TakeFree(kSendBatch, &spare_) == 0) {
    sendGathered();  // before waiting: they may be what frees a slot
    // Woken once for a few slots, not once per report: at most 1/32 of
    // the slots wait to be used meanwhile.
    const size_t least = std::clamp<size_t>(static_cast<size_t>(options_.concurrency) / 32, 1, kSendBatch);
    slots_.TakeWhenFree(least, kSendBatch, &spare_);
  }
  Send* send = spare_.back();
  spare_.pop_back();
  return *send;
}

void Replay::sendGathered() {
  if (gathered_.empty()) return;
  bool wake = false;
  {
    sys::MutexLock lock(sendMu_);
    queued_.insert(queued_.end(), gathered_.begin(), gathered_.end());
    wake = senderIdle_;
  }
  if (wake) sendCv_.NotifyOne();
  gathered_.clear();
}

void Replay::sendLoop() {
  std::vector<Parcel*> sends;
  for (;;) {
    {
      sys::MutexLock lock(sendMu_);
      senderIdle_ = true;
      while (queued_.empty() && !readerDone_) sendCv_.Wait(sendMu_);
      senderIdle_ = false;
      if (queued_.empty()) return;
      sends.swap(queued_);
    }
    // A report may come before this returns (a record the client refused
    // at once, or every append), on this thread: the slot is given back by
    // then.
    tlSending = true;
    sink_->Hand(env_.log, sends);
    tlSending = false;
    sends.clear();
  }
}

void Replay::handleEvent(Batch& batch, const std::string& line) {
  Send& send = takeSlot();  // waits while all W are in flight
  if (Error err = env_.converter.EncodeTo(event_, &send.datum)) {
    must(env_.log.LogError({"msg", "could not process line " + EventValues(event_) + " into Kafka", "error",
                            Error::Wrap("can not encode event into Avro", err)}));
    slots_.Give(send);
    if (!toleratedFailure(batch)) setAside(batch, line);
    return;
  }
  send.batch = &batch;
  send.line.assign(line);
  ++batch.sent;  // counted now, reported after the batch may have been closed
  sink_->Prepare(send);
  gathered_.push_back(&send);
  if (gathered_.size() >= kSendBatch) sendGathered();
}

void Replay::delivered(Send& send, const Error& err, bool atOnce) {
  Batch& batch = *send.batch;
  if (!err) {
    if (sampled(options_.debug)) must(env_.log.LogInfo({"msg", "vivedudizir event processed"}));
  } else if (keptForGood(send, err, atOnce)) {
    // Kept durably, never sent again: handled, and noted by the set-aside.
  } else if (Error bufferErr = env_.buffer.Enqueue(send.datum)) {
    refused(send, bufferErr);
    return;
  } else {
    // In the buffer now, the dispatcher sends it later; still a failure
    // here. Reported whether tolerated or not, never as processed.
    must(env_.log.LogError({"msg", "could not process line " + valuesOf(send.line) + " into Kafka", "error", err}));
    (void)toleratedFailure(batch);
  }
  release(send);
}

void Replay::refused(Send& send, const Error& err) {
  must(env_.log.LogError({"msg", "can't push data to queue", "error", err}));
  lose(*send.batch, Error::Wrap("can't push data to queue", err));
  release(send);
}

void Replay::release(Send& send) {
  Batch& batch = *send.batch;
  if (send.line.capacity() > kKeptBytes) std::string().swap(send.line);
  if (send.datum.capacity() > kKeptBytes) std::string().swap(send.datum);
  if (send.framed.capacity() > kKeptBytes) std::string().swap(send.framed);
  // The batch may be recorded and freed as soon as its count reaches 0: it
  // is not touched after. The recorder waits under mu_, so the wake-up is
  // sent under it; the replay outlives this call (Run waits for the slots).
  if (batch.pending.fetch_sub(1) == 1) {
    sys::MutexLock lock(mu_);
    settledCv_.NotifyAll();
  }
  slots_.Give(send);
}

bool Replay::keptForGood(const Send& send, const Error& err, bool atOnce) const {
  const producer::Classified refusal = producer::ClassifyDelivery(err.Code());
  if (refusal.refusal != producer::Refusal::kRecord || !atOnce || env_.setAside == nullptr) return false;
  Error keepErr = env_.setAside->Put(send.datum, refusal.reason, err);
  if (!keepErr) return true;
  // To the buffer then: the dispatcher sets it aside later.
  must(env_.log.LogError(
      {"msg", "could not set aside a record Kafka refuses for good", "error", keepErr, "refused", err}));
  return false;
}

void Replay::recordLoop() {
  std::vector<std::unique_ptr<Batch>> ready;
  sys::MutexLock lock(mu_);
  for (;;) {
    while (!(!batches_.empty() && settled(*batches_.front())) && !(!reading_ && batches_.empty())) {
      settledCv_.Wait(mu_);
    }
    if (batches_.empty()) return;
    // Every batch settled by now, in file order.
    while (!batches_.empty() && settled(*batches_.front())) {
      ready.push_back(std::move(batches_.front()));
      batches_.pop_front();
    }
    lock.Unlock();
    record(ready);
    ready.clear();
    lock.Lock();
  }
}

void Replay::record(std::vector<std::unique_ptr<Batch>>& batches) {
  bool any = false;
  for (const auto& b : batches) {
    if (recording_ && b->lost.load()) recording_ = false;
    if (!recording_) {
      // Replayed again from the last record on: its set-aside lines go.
      if (b->setAside && !cutFrom_) cutFrom_ = b->setAside;
      continue;
    }
    if (b->lines == 0) continue;
    in_.fileLineCount += b->lines;
    any = true;
    must(
        env_.log.LogInfo({"msg", "Processed " + in_.claimedPath + " up to line " + std::to_string(in_.fileLineCount)}));
  }
  if (!any) return;
  if (Error err = in_.record(in_.fileLineCount)) {
    recording_ = false;
    fail(err);
  }
}

FailWriter* Replay::writer(Batch& batch) {
  if (!batch.writer) {
    auto made = FailWriter::NewFailWriter(in_.directory, env_.directory, env_.log, env_.fatal);
    if (!made) {
      must(env_.log.LogError({"msg", "problem while creating failover backup file", "error", made.error()}));
      lose(batch, made.error());
      return nullptr;
    }
    batch.writer = std::move(*made);
  }
  return batch.writer.get();
}

void Replay::setAside(Batch& batch, std::string_view line) {
  FailWriter* w = writer(batch);
  if (!w) return;
  if (Error err = w->Write(line, env_.log)) lose(batch, err);
}

void Replay::setAsideLong(Batch& batch, std::string_view head) {
  FailWriter* w = writer(batch);
  if (!w) return;
  if (Error err = w->WriteLong(head, in_.reader, env_.log)) lose(batch, err);
}

void Replay::lose(Batch& batch, const Error& cause) {
  batch.lost.store(true);
  fail(Error::Wrap("can not replay " + in_.claimedPath, cause));
}

void Replay::fail(const Error& err) {
  {
    sys::MutexLock lock(mu_);
    if (!failure_) failure_ = err;
  }
  failed_.store(true, std::memory_order_release);
}

}  // namespace

Error ReplayBatches(const Env& env, const ReplayOptions& options, const FileInput& in) {
  Replay replay(env, options, in);
  return replay.Run();
}

}  // namespace kestrel::failover
