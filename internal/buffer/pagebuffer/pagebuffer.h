// The buffer: PageBuffer, the Buffer interface over one FileQueue in
// the directory it is given.
//
// Locks: the adapter adds none around the file queue. Each append, take and
// collection is one call of the file queue, which holds its `pagesMu_` (a
// writer-first RWLock) over all that the call reads or writes of the file queue:
// shared for appends and takes, exclusive for Gc. A lock of the adapter's
// taken the same way around those calls would exclude nothing more, and
// what the adapter keeps beside them (the batch being handed over) only the
// delivery task touches. Takes need no more: there is one taking task, and
// the file queue orders a take against appends with its own front and
// append locks. The subscriber callback runs with no lock held, so it may
// append.
//
// Delivery: one task takes items in batches of up to kMaxBatch (one pass
// through the locks per batch) and hands each batch to the single
// subscriber. It sleeps only when the buffer is empty, and is woken once per
// burst of appends, not once per item (see wakeup.h: after a take found
// nothing it lingers for kLinger before it sleeps); no wake-up is lost and
// appenders never wait for the loop. An item handed over stays in the
// buffer until the subscriber settles it (the settle rule:
// pagequeue/filequeue.h). An item that
// cannot be read (a damaged index item or page) is counted in
// "circular_buffer_take_errors", reported in a rate-limited error record,
// settled (it can never be delivered), and the loop goes on with the next
// item at once.
//
// Failed appends are counted in "append_errors" and reported in a
// rate-limited error record with the reason (a full disk, a file size
// limit, ...); the collection task writes what a burst of failures left
// pending.
//
// Sync policy (SyncOptions): under none nothing is synced (the kernel
// writes the pages back); under interval and always a Flusher (flusher.h)
// makes the appends durable in the file queue's order and then stores the
// front, counted in "flushes", "flush_duration" and "flush_requests";
// failed flushes are reported like failed appends. Items of a torn tail
// that the file queue dropped at start (what a machine failure left) are
// counted in "circular_buffer_dropped_tail_items" and reported in a warning
// record.
//
// Identity (identity.h): the file "buffer-id" beside the page-file
// directories, read or made by New; a file that held none is replaced and
// reported in a warning record.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/buffer/buffer.h"
#include "internal/buffer/pagebuffer/flusher.h"
#include "internal/buffer/pagebuffer/syncoptions.h"
#include "internal/buffer/pagebuffer/throttle.h"
#include "internal/buffer/pagebuffer/wakeup.h"
#include "internal/metrics/handles.h"
#include "kit/logger/logger.h"
#include "kit/sys/mutex.h"
#include "pagequeue/filequeue.h"

namespace kestrel::pagebuffer {

inline constexpr int64_t kDataPageSize = 5'242'880;
inline constexpr int64_t kIndexItemsPerPage = 17;  // 2^17 index items per index page
// Under SyncPolicy::kAlways: the sync log through which a flush makes appends
// durable with one write. At 40,000 events a second of about 250 bytes, a
// lap lasts about three seconds; a flush that finds its lap full syncs the
// page files instead and begins the next.
inline constexpr int64_t kSyncLogSize = 32 << 20;
inline constexpr std::chrono::seconds kCollectEvery{5};
// Most items handed to the subscriber at once. Items taken and not yet sent
// (those the subscriber holds while it waits for a send slot) stay
// unsettled: a crash sends them at the next start, for the first time.
inline constexpr int64_t kMaxBatch = 256;
// How long the delivery task waits, after a take found nothing, before it
// looks again (and then sleeps): the items of a burst gather meanwhile. It
// adds at most this much to an item's way to Kafka.
inline constexpr std::chrono::microseconds kLinger{1000};

class PageBuffer final : public buffer::Buffer {
 public:
  // Prepares the four sub-directories of `path`, opens the file queue and
  // then its identity.
  // Appends are counted in `m`'s append metrics, flushes in its flush
  // metrics. Failures are reported through `log` (without one, on standard
  // error).
  static Result<std::unique_ptr<PageBuffer>> New(const std::string& path, const metrics::BufferMetrics& m,
                                                 std::optional<logger::Logger> log = std::nullopt,
                                                 SyncOptions sync = {});

  // Rate of the error records of failed appends and of unreadable items.
  static constexpr std::chrono::seconds kErrorRecordPeriod{10};

  // FreeSubscribe and Subscribe must not be called from the subscriber.
  // Ends the delivery and collection tasks. The service never destroys its
  // buffer; tests do.
  ~PageBuffer() override;

  Error Enqueue(std::string_view item) override;
  // One append, counted once in the append metrics whatever its size.
  Error EnqueueBatch(std::span<const std::string_view> items) override;
  Error EnqueueAgain(std::string_view item, buffer::AppendTime first) override;
  int64_t OldestAppendTime() override;
  void FreeSubscribe() override;
  int64_t Size() const override;
  Error Subscribe(buffer::Subscriber fn) override;
  void Settle(int64_t index) override;
  buffer::SyncPolicy Policy() const override { return policy_; }
  std::chrono::steady_clock::time_point LastAppendFailure() const override {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastAppendFailure_.load(std::memory_order_relaxed)));
  }
  void WhenStored(buffer::Stored done) override;
  Error Sync() override;
  Error Persist() override;
  const std::string& Identity() const override { return identity_; }

 private:
  struct Token {};  // only New builds a PageBuffer

 public:
  PageBuffer(Token, const metrics::BufferMetrics& m, const logger::Logger& log, buffer::SyncPolicy policy);

 private:
  // One item; `first` keeps a re-appended item's first append time.
  Error append(std::string_view item, std::optional<pagequeue::Appended> first);
  void doLoopSubscribe();
  // Takes a batch into items_ (under the lock) and settles the unreadable
  // items of it; returns how many items_ are to be handed over, and in
  // `took` whether anything was taken at all.
  size_t takeBatch(bool* took);
  void autoGC();
  void instrument(std::chrono::steady_clock::time_point start, const Error& err);

  pagequeue::FileQueue q_;
  std::string identity_;
  const buffer::SyncPolicy policy_;
  std::unique_ptr<Flusher> flusher_;  // under a sync policy
  Wakeup wakeup_{kLinger};
  // The loop copies the subscriber pointer once per batch and calls that
  // copy with no lock held.
  mutable sys::Mutex subscriberMu_;
  std::shared_ptr<const buffer::Subscriber> subscriber_ GUARDED_BY(subscriberMu_);
  std::shared_ptr<const buffer::Subscriber> currentSubscriber() const EXCLUDES(subscriberMu_);

  // The delivery task's batch; the strings keep their capacity from batch
  // to batch (up to kKeptItemBytes each).
  std::vector<buffer::Item> items_;
  std::vector<std::pair<int64_t, Error>> unreadable_;
  std::vector<pagequeue::Appended> appended_;

  // One Subscribe or FreeSubscribe at a time. Taken before subscriberMu_,
  // never the other way round.
  sys::Mutex deliveryMu_ ACQUIRED_BEFORE(subscriberMu_);
  std::thread delivery_ GUARDED_BY(deliveryMu_);
  bool subscribedOnce_ GUARDED_BY(deliveryMu_) = false;

  sys::Mutex closingMu_;
  sys::CondVar closingCv_;
  bool closing_ GUARDED_BY(closingMu_) = false;
  std::thread collector_;

  const metrics::BufferMetrics metrics_;
  // steady_clock ticks of the last failed append; 0: none yet.
  std::atomic<std::chrono::steady_clock::rep> lastAppendFailure_{0};
  metrics::Counter& takeErrors_;
  ErrorThrottle appendFailures_;
  ErrorThrottle takeFailures_;
  ErrorThrottle syncFailures_;
};

}  // namespace kestrel::pagebuffer
