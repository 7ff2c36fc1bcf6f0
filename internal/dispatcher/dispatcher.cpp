// Dispatcher: slot per send, settle on delivery, set aside what Kafka
// refuses for good (once it refused the record alone), re-append on other
// failures, retry when the buffer (or the keeper) refuses, backoff on sends
// that keep failing at once or while the cluster refuses everything, and
// the bounded stop.
#include "internal/dispatcher/dispatcher.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

namespace kestrel::dispatcher {

// Set while this thread starts sends: a report that arrives on it then
// came before the producer returned, i.e. at once (the producer's own
// delivery thread never starts sends).
thread_local bool tlStarting = false;

struct Dispatcher::Send final : producer::Delivery {
  explicit Send(Dispatcher& d) : owner(d) {}
  void Delivered(Error err) override { owner.finished(*this, err, tlStarting); }

  Dispatcher& owner;
  int64_t index = -1;  // the item's index in the buffer, settled when the send is
  // The value sent: the item as buffered, after the shape's frame (the
  // item alone is what goes back to the buffer).
  std::string value;
  std::string keyText;   // the key's bytes when they are not a view into value
  std::string_view key;  // empty: no key
  int attempts = 0;      // retries after the buffer refused the re-append
  // Sent in a batch of its own (ProduceAlone): a refusal is this record's.
  bool alone = false;
  buffer::AppendTime appended;  // the item's first append
};

namespace {

// How often a Dispatch waiting for a slot looks whether the stop began.
constexpr std::chrono::milliseconds kStopCheck{50};
// The buffer a record keeps for its next send; a larger item's goes.
constexpr size_t kKeptItemBytes = 4096;
// How often the retry thread writes the failure notes that came due.
constexpr std::chrono::seconds kNoteFlush{1};

// `first` doubled for each failure after the first, at most `max`; 0
// without a failure.
std::chrono::milliseconds doubling(int failures, std::chrono::milliseconds first, std::chrono::milliseconds max) {
  if (failures <= 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds pause = first;
  for (int i = 1; i < failures && pause < max; ++i) pause *= 2;
  return std::min(pause, max);
}

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

Result<std::unique_ptr<Dispatcher>> Dispatcher::New(DispatcherDeps deps, Backoff backoff, sys::Fatal fatal,
                                                    Sleep sleep) {
  if (deps.slotCount < 1) {
    return Error("a dispatcher needs at least 1 send slot, got " + std::to_string(deps.slotCount));
  }
  if (!fatal) fatal = sys::ExitOnFatal;
  return std::make_unique<Dispatcher>(Token{}, std::move(deps), backoff, std::move(fatal), std::move(sleep));
}

Dispatcher::Dispatcher(Token, DispatcherDeps deps, Backoff backoff, sys::Fatal fatal, Sleep sleep)
    : deps_(std::move(deps)),
      backoff_(backoff),
      fatal_(std::move(fatal)),
      sleep_(std::move(sleep)),
      subscriberSlots_(deps_.slotCount, [this] { return std::make_unique<Send>(*this); }),
      refusalNotes_(
          [this](std::string_view note, uint64_t records) {
            if (Error logErr = deps_.log.LogError({"msg", "could not ingest data into Kafka", "error", note, "records",
                                                   static_cast<int64_t>(records)})) {
              fatal_(logErr);
            }
          },
          producer::SetAside::kNotePeriod) {
  if (!sleep_) {
    // A pause that the stop cuts short.
    sleep_ = [this](std::chrono::milliseconds d) {
      const auto deadline = std::chrono::steady_clock::now() + d;
      sys::MutexLock lock(stopMu_);
      while (!stopped() && stopCv_.WaitUntil(stopMu_, deadline)) {}
    };
  }
  retrier_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "dispatch-retry");
    retryLoop();
  });
}

Dispatcher::~Dispatcher() {
  {
    sys::MutexLock lock(retryMu_);
    quit_ = true;
  }
  retryCv_.NotifyAll();
  if (retrier_.joinable()) retrier_.join();
}

buffer::Subscriber Dispatcher::Callback() {
  return [this](std::span<buffer::Item> batch) { DispatchBatch(batch); };
}

std::chrono::milliseconds Dispatcher::pause() const {
  return std::max(doubling(failedAtOnce_.load(), backoff_.first, backoff_.max),
                  std::chrono::milliseconds(clusterPauseMs_.load()));
}

void Dispatcher::pace() {
  const std::chrono::milliseconds p = pause();
  if (p.count() <= 0) return;
  sleep_(p);
  // Doubled unless a delivery ended it meanwhile.
  int64_t current = clusterPauseMs_.load();
  while (current > 0 &&
         !clusterPauseMs_.compare_exchange_weak(current, std::min(current * 2, int64_t{backoff_.clusterMax.count()}))) {
  }
}

Dispatcher::Send* Dispatcher::takeSlot() {
  // The item stays unsettled while this waits: a process killed now sends
  // it again at the next start, and the stop leaves it for that start.
  Send* send = nullptr;
  while (!(send = subscriberSlots_.TakeFor(kStopCheck))) {
    if (stopped()) return nullptr;
  }
  if (stopped()) {
    subscriberSlots_.Give(*send);
    return nullptr;
  }
  return send;
}

void Dispatcher::Dispatch(int64_t index, std::string_view item, const Error& err, buffer::AppendTime appended) {
  if (err || stopped()) return;
  pace();
  Send* taken = takeSlot();
  if (!taken) return;
  Send& send = *taken;
  load(send, index, item, appended);
  start(send);
}

void Dispatcher::load(Send& send, int64_t index, std::string_view item, buffer::AppendTime appended) {
  send.index = index;
  send.attempts = 0;
  send.alone = false;
  send.appended = appended;
  const record::Shape& shape = deps_.shape;
  if (shape.FrameSize() == 0) {
    send.value.assign(item);
  } else {
    shape.Frame(item, &send.value);
  }
  send.key = {};
  if (shape.Keyed()) {
    // From the record's own copy: the batch's item goes once this returns.
    std::string_view key;
    if (shape.Key(std::string_view(send.value).substr(shape.FrameSize()), &send.keyText, &key)) send.key = key;
  }
}

void Dispatcher::DispatchBatch(std::span<buffer::Item> batch) {
  size_t next = 0;
  while (next < batch.size()) {
    if (stopped()) return;
    if (failedAtOnce_.load() > 0 || clusterPauseMs_.load() > 0) {
      // The client refuses sends at once, or the cluster every record: one
      // by one, each paced.
      Dispatch(batch[next].index, batch[next].data, Error(), batch[next].appended);
      ++next;
      continue;
    }
    // Every slot that is free now, up to the rest of the batch; when none
    // is, wait for one.
    size_t n = subscriberSlots_.TakeFree(batch.size() - next, &starting_);
    if (n == 0) {
      Send* send = takeSlot();
      if (!send) return;
      starting_.assign(1, send);
      n = 1;
    }
    if (stopped()) {
      for (Send* send : starting_) subscriberSlots_.Give(*send);
      return;
    }
    outgoing_.clear();
    for (size_t i = 0; i < n; ++i) {
      Send& send = *starting_[i];
      load(send, batch[next + i].index, batch[next + i].data, batch[next + i].appended);
      outgoing_.push_back({bytesOf(send.value), &send, bytesOf(send.key)});
    }
    // From here a record may be reported, and recycled, at any moment: only
    // the producer touches them until their reports.
    tlStarting = true;
    deps_.producer.ProduceBatch(deps_.log, outgoing_);
    tlStarting = false;
    next += n;
  }
}

void Dispatcher::start(Send& send) {
  tlStarting = true;
  if (send.alone) {
    deps_.producer.ProduceAlone(deps_.log, bytesOf(send.value), bytesOf(send.key), send);
  } else {
    const producer::Outgoing one{bytesOf(send.value), &send, bytesOf(send.key)};
    deps_.producer.ProduceBatch(deps_.log, std::span(&one, 1));
  }
  tlStarting = false;
}

void Dispatcher::finished(Send& send, const Error& err, bool atOnce) {
  if (!err) {
    if (failedAtOnce_.load(std::memory_order_relaxed) != 0) failedAtOnce_.store(0);
    if (clusterPauseMs_.load(std::memory_order_relaxed) != 0) clusterPauseMs_.store(0);
    if (deps_.deliveryLatency != nullptr && send.appended.stamp > 0) {
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      const auto took = now - std::chrono::nanoseconds(send.appended.stamp);
      deps_.deliveryLatency->Observe(std::chrono::duration<double>(took).count());
    }
    settle(send);
    return;
  }
  const producer::Classified refusal = producer::ClassifyDelivery(err.Code());
  const bool forGood = refusal.refusal == producer::Refusal::kRecord && deps_.setAside != nullptr;
  // A record set aside costs the others no pause: it does not come back.
  if (atOnce && !forGood) failedAtOnce_.fetch_add(1);
  if (refusal.refusal == producer::Refusal::kCluster) {
    int64_t none = 0;  // the first refusal since a delivery starts the pause
    clusterPauseMs_.compare_exchange_strong(none, backoff_.clusterFirst.count());
  }
  if (abandoned()) {
    recycle(send);  // purged by the stop: sent again at the next start
    return;
  }
  if (refusal.refusal == producer::Refusal::kRecord && !atOnce && !send.alone) {
    // The broker refused the batch this record was in, perhaps for another
    // record of it: only a refusal of the record alone is its own. No note:
    // the refusal that counts comes then.
    sendAlone(send);
    return;
  }
  const std::string_view item = std::string_view(send.value).substr(deps_.shape.FrameSize());
  if (forGood) {
    Error keepErr = deps_.setAside->Put(item, refusal.reason, err);
    if (!keepErr) {
      settle(send);  // kept durably: the buffer's copy may go
      return;
    }
    if (Error logErr = deps_.log.LogError(
            {"msg", "could not set aside a record Kafka refuses for good", "error", keepErr, "refused", err})) {
      recycle(send);
      fatal_(logErr);
      return;
    }
    retryLater(send);  // sent again, refused again, kept then
    return;
  }
  if (refusal.refusal == producer::Refusal::kCluster) {
    // Every record meets it: one note per reason and period, with the count.
    (void)refusalNotes_.Note(err.Text(), err.Text());
  } else if (Error logErr = deps_.log.LogError({"msg", "could not ingest data into Kafka", "error", err})) {
    recycle(send);
    fatal_(logErr);
    return;
  }
  Error bufferErr = deps_.buffer.EnqueueAgain(item, send.appended);
  if (!bufferErr) {
    settle(send);  // the copy at the tail is committed: this one may go
    return;
  }
  if (Error logErr = deps_.log.LogError({"msg", "could not send data back to local queue", "error", bufferErr})) {
    recycle(send);
    fatal_(logErr);
    return;
  }
  retryLater(send);
}

void Dispatcher::settle(Send& send) {
  deps_.buffer.Settle(send.index);
  recycle(send);
}

void Dispatcher::recycle(Send& send) {
  // The record keeps its buffer for the next send, but no large item.
  if (send.value.capacity() > kKeptItemBytes) std::string().swap(send.value);
  // The slot goes back on every exit, after the settle, so that once the
  // shutdown holds every slot no send is open and every settle is stored.
  subscriberSlots_.Give(send);
}

void Dispatcher::retryLater(Send& send) {
  std::chrono::milliseconds pause = backoff_.retryFirst;
  for (int i = 0; i < send.attempts && pause < backoff_.retryMax; ++i) pause *= 2;
  pause = std::min(pause, backoff_.retryMax);
  ++send.attempts;
  schedule(send, std::chrono::steady_clock::now() + pause);
}

void Dispatcher::sendAlone(Send& send) {
  // Not from here: this is the producer's delivery thread.
  send.alone = true;
  schedule(send, std::chrono::steady_clock::now());
}

void Dispatcher::schedule(Send& send, std::chrono::steady_clock::time_point due) {
  {
    sys::MutexLock lock(retryMu_);
    if (!abandoned()) {
      retries_.push_back({due, &send});
      retryCv_.NotifyAll();
      return;
    }
  }
  recycle(send);
}

// Sends whose pause is over (or that go alone now) start again, from this
// thread: the report that scheduled them must not wait, and a send must not
// start on the producer's delivery thread.
//
// It also writes, about once a second, the failure notes that came due.
void Dispatcher::retryLoop() {
  sys::MutexLock lock(retryMu_);
  auto nextFlush = std::chrono::steady_clock::now() + kNoteFlush;
  for (;;) {
    if (quit_) return;
    if (const auto now = std::chrono::steady_clock::now(); now >= nextFlush) {
      lock.Unlock();
      flushNotes(now);
      lock.Lock();
      nextFlush = now + kNoteFlush;
      continue;
    }
    if (retries_.empty()) {
      (void)retryCv_.WaitUntil(retryMu_, nextFlush);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    // A copy: the list may change while this waits.
    const auto earliest = std::min_element(retries_.begin(), retries_.end(), [](const Retry& a, const Retry& b) {
                            return a.due < b.due;
                          })->due;
    if (earliest > now) {
      (void)retryCv_.WaitUntil(retryMu_, std::min(earliest, nextFlush));
      continue;
    }
    std::vector<Send*> due;
    std::erase_if(retries_, [&](const Retry& r) {
      if (r.due > now) return false;
      due.push_back(r.send);
      return true;
    });
    lock.Unlock();
    for (Send* send : due) start(*send);
    // Abandon purges after it has emptied the retries; a send that this
    // loop took out just before and started just after that purge is
    // purged here.
    if (abandoned()) deps_.producer.PurgeInFlight();
    lock.Lock();
  }
}

void Dispatcher::flushNotes(std::chrono::steady_clock::time_point now) {
  refusalNotes_.Flush(now);
  if (deps_.setAside != nullptr) deps_.setAside->Flush(now);
}

void Dispatcher::StopIntake() {
  {
    sys::MutexLock lock(stopMu_);
    Intake open = Intake::kOpen;
    intake_.compare_exchange_strong(open, Intake::kStopped);
  }
  stopCv_.NotifyAll();
}

int32_t Dispatcher::WaitIdleUntil(std::chrono::steady_clock::time_point deadline) {
  return subscriberSlots_.WaitIdleUntil(deadline);
}

void Dispatcher::WaitIdle() { subscriberSlots_.WaitIdle(); }

void Dispatcher::Abandon() {
  StopIntake();
  std::vector<Retry> waiting;
  {
    sys::MutexLock lock(retryMu_);
    intake_.store(Intake::kAbandoned);
    waiting.swap(retries_);
  }
  for (const Retry& r : waiting) recycle(*r.send);
  deps_.producer.PurgeInFlight();
}

}  // namespace kestrel::dispatcher
