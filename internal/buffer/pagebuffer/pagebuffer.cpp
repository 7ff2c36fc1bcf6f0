// The buffer adapter.
#include "internal/buffer/pagebuffer/pagebuffer.h"

#include <pthread.h>
#include <unistd.h>

#include <memory>

#include "internal/buffer/pagebuffer/identity.h"
#include "kit/metrics/collectable.h"
#include "kit/metrics/series.h"
#include "kit/sys/files.h"
#include "kit/sys/path.h"

namespace kestrel::pagebuffer {
namespace {

// The four sub-directories, each with its missing parents; mode 0777 (the
// umask applies).
Error initDirs(const std::string& path) {
  for (const char* sub : {"index", "data", "meta_data", "front_index"}) {
    if (Error err = sys::MakeDirs(sys::JoinPath(path, sub), 0777)) {
      return Error::Wrap("Can't init queue directories", err);
    }
  }
  return {};
}

// A counter exposed from its first use for as long as the process runs,
// attached beside the process registry.
metrics::Counter& attachedCounter(const char* name, const char* help) {
  auto counter = std::make_shared<metrics::Counter>(name, help);
  metrics::AttachToDefaultRegistry(counter);
  return *counter;  // the registry keeps it
}

// Items of the buffer that could not be read and were skipped. Exposed
// (like the Avro converter's metrics) beside the configurable collector
// list, so that it is always exposed; every adapter shares it.
metrics::Counter& takeErrorsCounter() {
  static metrics::Counter& counter = attachedCounter(
      "circular_buffer_take_errors", "Total number of buffer items that could not be read and were skipped");
  return counter;
}

// Items dropped at start from the tail of the buffer: what a machine failure
// left listed but not whole on disk. Always exposed, like take_errors.
metrics::Counter& droppedTailCounter() {
  static metrics::Counter& counter =
      attachedCounter("circular_buffer_dropped_tail_items",
                      "Items dropped at start from the tail of the buffer: not whole on disk after a machine failure");
  return counter;
}

// Items written back at start from the sync log (SyncPolicy::kAlways): what a
// machine failure took from the page files after a flush had made it
// durable. Always exposed, like dropped_tail_items.
metrics::Counter& restoredTailCounter() {
  static metrics::Counter& counter = attachedCounter(
      "circular_buffer_restored_tail_items",
      "Items written back at start from the buffer's sync log: lost from its page files in a machine failure");
  return counter;
}

// Item capacity the delivery task keeps from one batch to the next.
constexpr size_t kKeptItemBytes = 64 * 1024;

}  // namespace

PageBuffer::PageBuffer(Token, const metrics::BufferMetrics& m, const logger::Logger& log, buffer::SyncPolicy policy)
    : policy_(policy),
      metrics_(m),
      takeErrors_(takeErrorsCounter()),
      appendFailures_(log, "could not append to local queue", kErrorRecordPeriod),
      takeFailures_(log, "could not read an item of the local queue; it is skipped", kErrorRecordPeriod),
      syncFailures_(log, "could not sync the local queue", kErrorRecordPeriod) {}

Result<std::unique_ptr<PageBuffer>> PageBuffer::New(const std::string& path, const metrics::BufferMetrics& m,
                                                    std::optional<logger::Logger> log, SyncOptions sync) {
  // An empty path would put the buffer's directories at the file system root.
  if (path.empty()) return Error("the buffer needs a directory");
  if (Error err = initDirs(path)) return err;
  // The page queue takes the directory as its parent and its own name;
  // "a/b/" names the same queue as "a/b".
  const std::string dir = sys::ParentPath(path);
  const std::string name(sys::BaseName(path));
  pagequeue::Options options;
  options.DataPageSize = kDataPageSize;
  options.IndexItemsPerPage = kIndexItemsPerPage;
  options.SyncedFront = sync.policy != buffer::SyncPolicy::kNone;
  options.SyncLogSize = sync.policy == buffer::SyncPolicy::kAlways ? kSyncLogSize : 0;
  const logger::Logger records = log ? *log : logger::Logger::ToFd(STDERR_FILENO, logger::Level::kError);
  auto buffer = std::make_unique<PageBuffer>(Token{}, m, records, sync.policy);
  if (Error err = buffer->q_.Open(dir, name, options)) return Error::Wrap("can't create new queue", err);
  if (const int64_t dropped = buffer->q_.DroppedAtOpen(); dropped > 0) {
    droppedTailCounter().Increment(static_cast<double>(dropped));
    (void)records.LogWarn({"msg",
                           "dropped " + std::to_string(dropped) +
                               " items at the tail of the local queue: they were not whole on disk "
                               "after a machine failure",
                           "head", buffer->q_.HeadIndex()});
  } else {
    droppedTailCounter();  // exposed from the start
  }
  // After the open: whether the file queue has ever held an item is known
  // only then.
  Result<OpenedIdentity> identity = OpenIdentity(path, buffer->q_.HeadIndex() == 0);
  if (!identity) return identity.error();
  if (!identity->replaced.empty()) {
    (void)records.LogWarn({"msg", "made a new identity for the local queue: " + identity->replaced +
                                      "; items not yet settled may be sent to Kafka again"});
  }
  buffer->identity_ = std::move(identity->identity);
  restoredTailCounter();  // exposed from the start
  if (const int64_t restored = buffer->q_.RestoredAtOpen(); restored > 0) {
    restoredTailCounter().Increment(static_cast<double>(restored));
    (void)records.LogWarn({"msg",
                           "wrote back " + std::to_string(restored) +
                               " items of the local queue from its sync log: the page files had lost "
                               "them in a machine failure",
                           "head", buffer->q_.HeadIndex()});
  }
  if (options.SyncedFront) {
    PageBuffer* raw = buffer.get();
    buffer->flusher_ =
        std::make_unique<Flusher>(std::chrono::duration_cast<Flusher::Clock::duration>(sync.interval),
                                  Flusher::Steps{
                                      .appends = [raw]() -> Result<bool> {
                                        Result<pagequeue::FileQueue::Synced> synced = raw->q_.SyncAppends();
                                        if (!synced) return synced.error();
                                        return synced->wrote;
                                      },
                                      .front = [raw] { return raw->q_.SyncFront(); },
                                  },
                                  Flusher::Instruments{
                                      .flushes = m.flushes,
                                      .duration = m.flushDuration,
                                      .requests = m.flushRequests,
                                      .failed = [raw](const Error& err) { raw->syncFailures_.Failed(err); },
                                  });
  }
  buffer->collector_ = std::thread([raw = buffer.get()] {
    ::pthread_setname_np(::pthread_self(), "buffer-collect");
    raw->autoGC();
  });
  return buffer;
}

PageBuffer::~PageBuffer() {
  FreeSubscribe();
  {
    sys::MutexLock guard(closingMu_);
    closing_ = true;
  }
  closingCv_.NotifyAll();
  if (collector_.joinable()) collector_.join();
  flusher_.reset();  // its last flush, before the file queue closes
}

void PageBuffer::WhenStored(buffer::Stored done) {
  if (flusher_ == nullptr || policy_ != buffer::SyncPolicy::kAlways) return done(Error());
  flusher_->WhenStored(std::move(done));
}

Error PageBuffer::Sync() { return flusher_ == nullptr ? Error() : flusher_->Sync(); }

Error PageBuffer::Persist() {
  if (flusher_ != nullptr) return flusher_->Sync();
  return q_.SyncAppends().error();
}

Error PageBuffer::Enqueue(std::string_view item) { return append(item, std::nullopt); }

Error PageBuffer::EnqueueAgain(std::string_view item, buffer::AppendTime first) {
  return append(item, pagequeue::Appended{first.unixSeconds, first.stamp});
}

Error PageBuffer::append(std::string_view item, std::optional<pagequeue::Appended> first) {
  const auto start = std::chrono::steady_clock::now();
  Error err = (first ? q_.EnqueueAgain(item, *first) : q_.Enqueue(item)).error();
  if (!err) {
    wakeup_.Notify();
  } else {
    appendFailures_.Failed(err);
  }
  instrument(start, err);
  return err;
}

Error PageBuffer::EnqueueBatch(std::span<const std::string_view> items) {
  const auto start = std::chrono::steady_clock::now();
  Error err = q_.EnqueueBatch(items).error();
  // A batch that failed midway stored the items before the failure: the
  // delivery task is woken for them too.
  wakeup_.Notify();
  if (err) appendFailures_.Failed(err);
  instrument(start, err);
  return err;
}

void PageBuffer::instrument(std::chrono::steady_clock::time_point start, const Error& err) {
  metrics_.appendRequests.Increment();
  const auto now = std::chrono::steady_clock::now();
  if (err) {
    metrics_.appendErrors.Increment();
    lastAppendFailure_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  metrics_.appendDelay.Observe(std::chrono::duration<double>(now - start).count());
}

// From the stored front: items out with the subscriber are still in the
// buffer until settled, and a restart would find them.
int64_t PageBuffer::Size() const { return q_.Size(); }

int64_t PageBuffer::OldestAppendTime() { return q_.FrontAppendTime().value_or(-1); }

// Settling moves only the stored front, which Gc reads once per run (the
// front only grows, so a stale value deletes less).
void PageBuffer::Settle(int64_t index) { q_.Settle(index); }

Error PageBuffer::Subscribe(buffer::Subscriber fn) {
  sys::MutexLock guard(deliveryMu_);
  if (currentSubscriber() != nullptr || subscribedOnce_) {
    return Error("Subscriber alread set, can not repeat set");
  }
  {
    sys::MutexLock g(subscriberMu_);
    subscriber_ = std::make_shared<const buffer::Subscriber>(std::move(fn));
  }
  subscribedOnce_ = true;
  delivery_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "buffer-deliver");
    doLoopSubscribe();
  });
  return {};
}

void PageBuffer::FreeSubscribe() {
  sys::MutexLock guard(deliveryMu_);
  {
    sys::MutexLock g(subscriberMu_);
    subscriber_.reset();
  }
  wakeup_.Stop();
  // The loop finishes the callback it is in (handing over the items it has
  // taken) and ends at its next check; waiting for it here means the caller
  // knows no item is left in the hands of a half-stopped loop.
  if (delivery_.joinable() && delivery_.get_id() != std::this_thread::get_id()) delivery_.join();
}

std::shared_ptr<const buffer::Subscriber> PageBuffer::currentSubscriber() const {
  sys::MutexLock g(subscriberMu_);
  return subscriber_;
}

size_t PageBuffer::takeBatch(bool* took) {
  size_t n = 0;
  unreadable_.clear();
  // appended_ gains each item's entry just before the item is read.
  *took = q_.TakeBatch(
              kMaxBatch,
              [this, &n](int64_t index, std::string_view bytes, const Error& err) {
                if (err) {
                  unreadable_.emplace_back(index, err);
                  return;
                }
                if (n == items_.size()) items_.emplace_back();
                buffer::Item& item = items_[n];
                item.index = index;
                item.data.assign(bytes);
                item.appended = {appended_.back().unixSeconds, appended_.back().stamp};
                ++n;
              },
              &appended_) > 0;
  for (const auto& [index, err] : unreadable_) {
    // It can never be delivered, so it is settled here (the front must not
    // wait for it), reported, and the loop goes on at once.
    takeErrors_.Increment();
    takeFailures_.Failed(err);
    q_.Settle(index);
  }
  return n;
}

void PageBuffer::doLoopSubscribe() {
  // A take after a linger that found nothing lets the task sleep.
  bool lingered = false;
  for (;;) {
    const std::shared_ptr<const buffer::Subscriber> sub = currentSubscriber();
    if (sub == nullptr) return;
    bool took = false;
    const size_t n = takeBatch(&took);
    if (n > 0) {
      // Settled by the subscriber once it has delivered or re-appended them.
      (*sub)(std::span<buffer::Item>(items_.data(), n));
      for (size_t i = 0; i < n; ++i) {
        // One large item must not stay with the loop for good.
        if (items_[i].data.capacity() > kKeptItemBytes) std::string().swap(items_[i].data);
      }
    }
    if (took) {
      lingered = false;
      continue;
    }
    if (!lingered) {
      if (!wakeup_.Linger()) return;
      lingered = true;
      continue;
    }
    if (!wakeup_.Sleep([this] { return !q_.IsEmpty(); })) return;
    lingered = false;
  }
}

void PageBuffer::autoGC() {
  sys::MutexLock wait(closingMu_);
  for (;;) {
    const auto due = std::chrono::steady_clock::now() + kCollectEvery;
    while (!closing_ && closingCv_.WaitUntil(closingMu_, due)) {}
    if (closing_) return;
    wait.Unlock();
    (void)q_.Gc();  // a failed collection is tried again at the next tick
    appendFailures_.Flush();
    takeFailures_.Flush();
    syncFailures_.Flush();
    wait.Lock();
  }
}

}  // namespace kestrel::pagebuffer
