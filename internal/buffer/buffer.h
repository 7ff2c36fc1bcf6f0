// Buffer: how the rest of the service sees the buffer. Append bytes,
// read the size, subscribe one callback that takes the items, settle them,
// free the subscription; and, under a sync policy, wait until what was
// appended is on stable storage.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kit/result/result.h"

namespace kestrel::buffer {

// When an item was first appended: Unix seconds, and, when this process
// appended it, a stamp of the steady clock in nanoseconds (0: the item was
// in the buffer at start, or is a copy of such an item).
struct AppendTime {
  int64_t unixSeconds = 0;
  int64_t stamp = 0;
};

// One item taken for the subscriber.
struct Item {
  int64_t index = -1;
  std::string data;
  AppendTime appended;
};

// Called with each batch of items taken for the subscriber, in index order,
// one batch at a time, on the buffer's delivery task. The items are copies
// that the buffer owns and reuses for the next batch: the callee copies (or
// moves out) what it keeps. Each item stays in the buffer, and is delivered
// again after a restart, until the callee calls Settle(index): once the item
// is delivered, or appended to the buffer again. Items that could not be read
// are not handed over; the buffer reports and settles them itself.
using Subscriber = std::function<void(std::span<Item> batch)>;

// When the buffer makes what was appended durable (buffer.sync). A process
// that dies loses nothing in any of them; they differ in what a machine
// failure (a power cut, a kernel panic) may lose.
enum class SyncPolicy {
  kNone,      // the kernel writes back when it likes: the last ~30 s
  kInterval,  // a flush every buffer.sync_interval: the last interval
  kAlways,    // an append is acknowledged only once a flush covered it
};

// Runs once, on the buffer's flusher thread: keep it short. `err` is set when
// the flush failed (the items may be lost to a machine failure).
using Stored = std::function<void(const Error& err)>;

// Every operation is required, none has a default: an implementation that
// forgot one (a Settle above all, on which at-least-once rests) must not
// build.
class Buffer {
 public:
  virtual ~Buffer() = default;

  // Safe from any number of threads at once.
  virtual Error Enqueue(std::string_view item) = 0;
  // Appends the items in order as one append: they are stored together, or,
  // when the buffer fails midway, the items before the failing one stay
  // stored (the error says how many). Safe from any number of threads at
  // once.
  virtual Error EnqueueBatch(std::span<const std::string_view> items) = 0;
  // Appends again an item the subscriber took, keeping when it was first
  // appended (the delivery latency and the oldest item's age count from
  // there). Safe from any number of threads at once.
  virtual Error EnqueueAgain(std::string_view item, AppendTime first) = 0;
  // Ends the subscription. When it returns, a callback that was running has
  // returned and the subscriber is not called again; the items that the
  // delivery task had taken have been handed over.
  virtual void FreeSubscribe() = 0;
  // Items appended and not yet settled (waiting, or handed to the
  // subscriber and not settled); never negative.
  virtual int64_t Size() const = 0;
  virtual Error Subscribe(Subscriber fn) = 0;
  // The subscriber is done with the item `index`: delivered, or appended
  // again. Safe from any thread. A buffer that does not keep items until they
  // are settled ignores it. Under a sync policy the settle reaches the disk
  // only with a flush that covers the re-appended copy (when there is one),
  // so a re-append needs no wait of its own before it settles.
  virtual void Settle(int64_t index) = 0;

  // The Unix seconds at which the oldest item not yet settled was first
  // appended; -1 when none is waiting.
  virtual int64_t OldestAppendTime() = 0;

  // When an append last failed (the epoch of steady_clock: never). Read
  // from any thread without a lock, for readiness.
  virtual std::chrono::steady_clock::time_point LastAppendFailure() const = 0;

  virtual SyncPolicy Policy() const = 0;
  // Calls `done` once every item appended before the call is durable: under
  // kAlways after the next flush (many waiters share one), otherwise at
  // once, on the caller's thread.
  virtual void WhenStored(Stored done) = 0;
  // Flushes what was appended and settled before the call, and waits for
  // it; returns at once under kNone. For the failover replay before it
  // records its progress, and for the end of the orderly stop.
  virtual Error Sync() = 0;
  // Makes every item appended before the call durable, under every policy
  // (under kNone a sync of the page files), and waits for it: for a Kafka
  // transaction, which must never commit an item that a machine failure
  // could take back from the buffer (a start would then give its index to
  // another item, which the progress record would skip).
  virtual Error Persist() = 0;

  // The buffer's identity: made once, when its directory is first opened,
  // and kept with the buffer's files, so that a new or replaced buffer never
  // takes the progress record of another as its own.
  virtual const std::string& Identity() const = 0;
};

}  // namespace kestrel::buffer
