// Dispatcher: drains the buffer into Kafka. It is the buffer's
// subscriber callback: for each batch of items it takes one of its slots
// (one per send in flight) per item, hands the producer every send it has
// slots for in one call, and returns once each item's send has started; the
// send's report settles the item, or puts it back at the tail of the buffer
// when Kafka did not take it (and settles it once that append has
// returned), and releases the slot. The slots are a coord::SlotPool: a send
// in flight holds a slot and a small reusable record (its buffer kept for
// the next send), no thread; records are made when a send needs one, so a
// large slot count costs nothing up front.
//
// Settling (the rule: pagequeue/filequeue.h): an item stays in the buffer
// until its send is settled, an item waiting for a slot included. A send that Kafka
// refused and that cannot be appended again either (a full disk) is not
// dropped: it stays unsettled, keeps its slot and is sent again after a
// pause (Backoff::retryFirst, doubling up to retryMax), then appended again
// if Kafka still refuses it, until one of the two succeeds.
//
// What a refusal means (producer::ClassifyDelivery) decides its remedy:
// - a record Kafka will never take (too large, invalid, against a policy)
//   is set aside (DispatcherDeps::setAside) and settled once kept, never
//   sent again; when the keeper fails it stays unsettled and takes the
//   retry path above. A broker checks its limits per batch, and fails every
//   record of a refused batch with the same code: so such a refusal in a
//   broker's report first starts the same send again alone
//   (KafkaProducer::ProduceAlone, from the retry thread, without a pause,
//   the item still unsettled), and only a refusal of the record alone, or
//   one the client made at once (past its own limit: the record itself),
//   sets it aside;
// - a refusal of the whole topic or cluster (unknown topic, no
//   authorization, no broker, too few replicas, a timeout) sends the item
//   back to the buffer, noted once per reason per 10 s, and paces the next
//   sends one by one (Backoff::clusterFirst doubling up to clusterMax) until
//   a record is delivered;
// - any other failure goes back to the buffer with one error record each.
//
// The bounded stop, in this order: StopIntake (no further send starts; the
// items the buffer's delivery task holds while it waits for a slot are not
// sent), the buffer's FreeSubscribe, a grace for the sends in flight (a send
// that holds its slot, one to go alone included, may still go then), then
// Abandon (the producer purges what is left, sends waiting for a retry or
// to go alone give up; their items stay unsettled). Every slot comes back
// after Abandon. The shutdown learns that the sends are over through
// WaitIdleUntil and WaitIdle: no send is open once every slot is free.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/buffer/buffer.h"
#include "internal/coord/slotpool.h"
#include "internal/dispatcher/drain.h"
#include "internal/producer/producer.h"
#include "internal/producer/setaside.h"
#include "internal/record/shape.h"
#include "kit/httpserver/abortnotes.h"
#include "kit/logger/logger.h"
#include "kit/metrics/collectable.h"
#include "kit/result/result.h"
#include "kit/sys/fatal.h"
#include "kit/sys/mutex.h"

namespace kestrel::dispatcher {

struct DispatcherDeps {
  int32_t slotCount;  // sends in flight at once, at least 1
  producer::KafkaProducer& producer;
  logger::Logger log;  // the service's main logger
  buffer::Buffer& buffer;
  // The value's framing and the record key, applied to each item as its
  // send starts; by default the bare item without a key.
  record::Shape shape = {};
  // The time from an item's first append to Kafka's report that it stored
  // the item, in seconds, observed on the producer's delivery thread for
  // the items this process appended (null: not observed).
  metrics::AtomicHistogram* deliveryLatency = nullptr;
  // Where the records that Kafka refuses for good go (null: back to the
  // buffer, as any other failure). Shared with the failover replay; the
  // retry thread writes its held notes.
  producer::SetAside* setAside = nullptr;
};

struct Backoff {
  // The pause before a send while sends keep failing at once (refused by the
  // client before reaching Kafka): `first`, doubled after each such failure
  // up to `max`, gone after the first success. Without it a refused item
  // would cycle through the buffer as fast as the CPU allows.
  std::chrono::milliseconds first{10};
  std::chrono::milliseconds max{1000};
  // The pause before a send is tried again when Kafka refused it and the
  // buffer refused it too: `retryFirst`, doubled for each further attempt of
  // that send up to `retryMax`.
  std::chrono::milliseconds retryFirst{1000};
  std::chrono::milliseconds retryMax{10000};
  // The pause before a send while Kafka refuses the whole topic or cluster
  // (at once or in its reports): `clusterFirst` after the first such
  // refusal, doubled after each pause taken up to `clusterMax`, gone after
  // the first delivered record. (Doubled per pause, not per refusal: the
  // sends in flight when the cluster began to refuse fail together.)
  std::chrono::milliseconds clusterFirst{100};
  std::chrono::milliseconds clusterMax{10000};
};

class Dispatcher final : public Drain {
  struct Token {};  // only New builds a Dispatcher

 public:
  // The pause of the backoff; tests replace it, and `fatal` (what stops the
  // process when a log record cannot be written, by default the process's
  // fatal exit).
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  // Refuses a slot count below 1 (no send could ever start).
  static Result<std::unique_ptr<Dispatcher>> New(DispatcherDeps deps, Backoff backoff = {}, sys::Fatal fatal = nullptr,
                                                 Sleep sleep = nullptr);

  // Starts the send of one item: waits for a free slot (and the backoff),
  // starts the send and returns. An item with an error (nothing could be
  // read) is skipped. `appended`: when the item was first appended.
  void Dispatch(int64_t index, std::string_view item, const Error& err, buffer::AppendTime appended = {});

  // The subscriber callback: starts the sends of `batch`, in order. It takes
  // every slot that is free at once and hands those sends to the producer
  // together (ProduceBatch); when none is free it waits for one, as
  // Dispatch does. While sends keep failing at once, the items go one by
  // one, each after the backoff. Once the stop began the rest of the batch
  // is left unsettled. Called from one thread at a time (the buffer's
  // delivery task).
  void DispatchBatch(std::span<buffer::Item> batch);

  // DispatchBatch bound to this object, for Buffer::Subscribe; the object
  // must outlive the subscription and every send it started.
  buffer::Subscriber Callback() override;

  // No send starts from here on: Dispatch returns at once, a call waiting
  // for a slot or a backoff included, and leaves its item unsettled.
  void StopIntake() override;
  // Gives up the sends still open: those waiting for a retry release their
  // slots, and the producer purges those in flight (their reports release
  // theirs). Their items stay unsettled, and a failure reported from here on
  // is neither logged nor appended again. Call after StopIntake and once the
  // buffer's delivery task has ended.
  void Abandon() override;

  // Waits until no send is open (every slot is free) or `deadline` has
  // passed, and returns the number of sends still open then (0: idle).
  // The slots are free again when it returns: after StopIntake nothing
  // takes them. One caller at a time.
  int32_t WaitIdleUntil(std::chrono::steady_clock::time_point deadline) override;
  // The same without a bound: returns once no send is open.
  void WaitIdle() override;

  struct Send;  // one send in flight (defined in the source)
  Dispatcher(Token, DispatcherDeps deps, Backoff backoff, sys::Fatal fatal, Sleep sleep);
  ~Dispatcher() override;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

 private:
  struct Retry {
    std::chrono::steady_clock::time_point due;
    Send* send;
  };

  // Loads an item into a record: the value to send and its key.
  void load(Send& send, int64_t index, std::string_view item, buffer::AppendTime appended);
  void start(Send& send);
  // The pause before the next send while sends fail at once or the
  // cluster refuses them, else 0.
  std::chrono::milliseconds pause() const;
  // Waits the pause, if any, and doubles the cluster's for the next send.
  void pace();
  // Waits for a free slot and its record; null (and no slot held) once the
  // stop began.
  Send* takeSlot();
  void finished(Send& send, const Error& err, bool atOnce);
  // Settles the send's item, then gives its record and slot back.
  void settle(Send& send);
  // Gives the record and the slot back, leaving the item unsettled.
  void recycle(Send& send);
  void retryLater(Send& send);
  // Starts the send again alone, from the retry thread and at once.
  void sendAlone(Send& send);
  // Hands the send to the retry thread, to start at `due`; once the stop
  // gave up the sends, gives its slot back instead.
  void schedule(Send& send, std::chrono::steady_clock::time_point due);
  void retryLoop() EXCLUDES(retryMu_);
  // Writes the failure notes held back whose period has passed (its own
  // and the set-aside's).
  void flushNotes(std::chrono::steady_clock::time_point now);

  DispatcherDeps deps_;
  Backoff backoff_;
  sys::Fatal fatal_;
  Sleep sleep_;
  coord::SlotPool<Send> subscriberSlots_;  // deps_.slotCount slots, one per send in flight

  std::atomic<int> failedAtOnce_{0};  // consecutive sends that failed at once
  // The pause while the topic or cluster refuses records, in ms; 0: none
  // since the last delivery.
  std::atomic<int64_t> clusterPauseMs_{0};
  // The notes of refusals of the topic or cluster: one per reason per 10 s.
  httpserver::AbortNotes refusalNotes_;

  // DispatchBatch's scratch, reused from batch to batch (one caller at a time).
  std::vector<Send*> starting_;
  std::vector<producer::Outgoing> outgoing_;

  // Where the intake stands; it only moves on (open, then stopped by
  // StopIntake, then abandoned by Abandon, which stops it first).
  enum class Intake : uint8_t { kOpen, kStopped, kAbandoned };
  std::atomic<Intake> intake_{Intake::kOpen};
  bool stopped() const { return intake_.load() != Intake::kOpen; }
  bool abandoned() const { return intake_.load() == Intake::kAbandoned; }
  sys::Mutex stopMu_;  // with stopCv_: wakes a backoff pause
  sys::CondVar stopCv_;

  sys::Mutex retryMu_;
  sys::CondVar retryCv_;
  std::vector<Retry> retries_ GUARDED_BY(retryMu_);
  bool quit_ GUARDED_BY(retryMu_) = false;
  std::thread retrier_;
};

}  // namespace kestrel::dispatcher
