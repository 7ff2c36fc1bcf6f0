// One batch: the reader on the caller's thread, the workers on threads of
// their own for the life of the batch.
#include "internal/failover/batch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "internal/failover/eventtext.h"
#include "internal/failover/failwriter.h"
#include "internal/failover/handover.h"
#include "kit/sys/mutex.h"

namespace kestrel::failover {
namespace {

// One decoded line on its way to a worker.
struct Line {
  event::Event event;
  std::string text;  // as read: set aside if the event does not encode
};

// The sampled record: always at log level "debug", else 2 in 100.
bool sampled(const config::Settings& settings) {
  if (settings.GetString("general.log_level") == "debug") return true;
  thread_local std::minstd_rand rng(std::random_device{}());
  return std::uniform_int_distribution<int>(0, 99)(rng) < 2;
}

bool tolerated(const config::Settings& settings, int64_t count) {
  return settings.GetBool("failover.permit_errors") && count < settings.GetInt("failover.error_threshold");
}

class Batch {
 public:
  Batch(const Env& env, const BatchInput& in) : env_(env), in_(in) {}

  void Read();
  void Work();
  void Close() { handover_.Close(); }
  // After every worker has ended.
  BatchOutcome Finish();

  // A line could not be handled: the batch ends and is not counted as done.
  void Lose(const Error& cause) EXCLUDES(lossMu_) {
    sys::MutexLock lock(lossMu_);
    if (!lossError_) lossError_ = Error::Wrap("can not replay " + in_.claimedPath, cause);
    lost_.store(true, std::memory_order_release);
  }

 private:
  FailWriter* writer() EXCLUDES(writerMu_);
  void setAside(std::string_view line);
  void setAsideLong(std::string_view head);
  void must(const Error& err) const { Must(env_.fatal, err); }

  const Env& env_;
  const BatchInput& in_;
  Handover<Line> handover_;

  // The reader's, read by finish once the workers have ended.
  int64_t lines_ = 0;
  int64_t tolerated_ = 0;
  bool fileDone_ = true;
  Error readError_;

  sys::Mutex writerMu_ ACQUIRED_BEFORE(lossMu_);
  std::unique_ptr<FailWriter> writer_ GUARDED_BY(writerMu_);

  std::atomic<bool> lost_{false};
  sys::Mutex lossMu_;
  Error lossError_ GUARDED_BY(lossMu_);
};

void Batch::Read() {
  const config::Settings& settings = env_.settings;
  std::string line;
  for (;;) {
    if (lost_.load(std::memory_order_acquire)) return;
    const LineReader::Kind kind = in_.reader.Next(&line);
    if (kind == LineReader::Kind::kEnd) return;
    if (kind == LineReader::Kind::kError) {
      readError_ = Error::Wrap("can not read " + in_.claimedPath, in_.reader.error());
      return;
    }
    // A stop leaves this line unread as far as the file's count goes.
    if (env_.stop.Raised()) return;
    ++lines_;

    if (kind == LineReader::Kind::kLong) {
      must(env_.log.LogError({"msg", "failed to unmarshal line " + std::to_string(in_.fileLineCount + lines_) +
                                         " of " + in_.claimedPath,
                              "error", "line longer than " + std::to_string(LineReader::kMaxLine) +
                                           " bytes with its end"}));
      if (tolerated(settings, tolerated_)) {
        ++tolerated_;  // the next read passes over the rest of it
        continue;
      }
      setAsideLong(line);
    } else if (line.empty()) {
      must(env_.log.LogInfo({"msg", "eventdata empty - skipping line"}));
      continue;
    } else {
      Result<event::Event> event = event::DecodeEvent(line);
      if (!event) {
        must(env_.log.LogError({"msg", "failed to unmarshal " + line, "error", event.error()}));
        if (tolerated(settings, tolerated_)) {
          ++tolerated_;
          continue;
        }
        setAside(line);
      } else {
        handover_.Put(Line{std::move(*event), std::move(line)});
      }
    }
    if (lines_ >= in_.batchSize) {
      fileDone_ = false;
      return;
    }
  }
}

void Batch::Work() {
  const config::Settings& settings = env_.settings;
  event::Event record;  // this worker's own
  int64_t failures = 0;
  while (std::optional<Line> item = handover_.Take()) {
    record = std::move(item->event);
    const IngestOutcome r =
        IngestEvent(record, env_.producer, env_.queue, env_.converter, env_.log, env_.fatal);
    switch (r.kind) {
      case Ingest::kSent:
        if (sampled(settings)) must(env_.log.LogInfo({"msg", "vivedudizir event processed"}));
        break;
      case Ingest::kLost:
        Lose(r.err);
        break;
      case Ingest::kBuffered:
      case Ingest::kEncodeFailed:
        // Reported whether tolerated or not; never as processed.
        must(env_.log.LogError(
            {"msg", "could not process line " + EventValues(record) + " into Kafka", "error", r.err}));
        if (tolerated(settings, failures)) {
          ++failures;
        } else if (r.kind == Ingest::kEncodeFailed) {
          setAside(item->text);
        }
        break;
    }
  }
}

FailWriter* Batch::writer() {
  sys::MutexLock lock(writerMu_);
  if (!writer_) {
    auto made = FailWriter::NewFailWriter(in_.directory, env_.settings, env_.log, env_.fatal);
    if (!made) {
      must(env_.log.LogError({"msg", "problem while creating failover backup file", "error", made.error()}));
      Lose(made.error());
      return nullptr;
    }
    writer_ = std::move(*made);
  }
  return writer_.get();
}

void Batch::setAside(std::string_view line) {
  FailWriter* w = writer();
  if (!w) return;
  if (Error err = w->Write(line, env_.log)) Lose(err);
}

void Batch::setAsideLong(std::string_view head) {
  FailWriter* w = writer();
  if (!w) return;
  if (Error err = w->WriteLong(head, in_.reader, env_.log)) Lose(err);
}

BatchOutcome Batch::Finish() {
  BatchOutcome out;
  out.linesRead = lines_;
  {
    // Every worker has ended: the locks are free, and taking them keeps
    // writer_ and lossError_ read only under their own.
    sys::MutexLock lock(writerMu_);
    if (writer_) {
      // Durability order: the set-aside lines are on disk before the caller
      // records the batch as done.
      if (!lost_.load(std::memory_order_acquire)) {
        if (Error err = writer_->Flush(env_.log)) Lose(err);
      }
      if (lost_.load(std::memory_order_acquire)) writer_->Discard(env_.log);
      writer_.reset();
    }
  }
  out.handled = !lost_.load(std::memory_order_acquire);
  if (!out.handled) {
    sys::MutexLock lock(lossMu_);
    out.failure = lossError_;
    return out;
  }
  if (lines_ > 0) {
    in_.fileLineCount += lines_;
    must(env_.log.LogInfo({"msg", "Processed " + in_.claimedPath + " up to line " +
                                      std::to_string(in_.fileLineCount)}));
  }
  out.failure = readError_;
  out.full = !readError_ && !fileDone_;
  return out;
}

}  // namespace

BatchOutcome ProcessBatch(const Env& env, const BatchInput& in) {
  Batch batch(env, in);
  const int64_t workers = std::max<int64_t>(1, env.settings.GetInt("failover.concurrency"));
  {
    std::vector<std::jthread> pool;
    try {
      pool.reserve(static_cast<size_t>(workers));
      for (int64_t i = 0; i < workers; ++i) pool.emplace_back([&batch] { batch.Work(); });
    } catch (const std::exception& e) {
      batch.Lose(Error(std::string("can not start the replay workers: ") + e.what()));
    }
    batch.Read();
    batch.Close();
  }  // joins: every worker has ended
  return batch.Finish();
}

IngestOutcome IngestEvent(const event::Event& event, producer::KafkaProducer& producer, queue::Queue& queue,
                          const avro::Converter& converter, const logger::Logger& log, const Fatal& fatal) {
  Result<std::string> bytes = converter.Encode(event);
  if (!bytes) return {Ingest::kEncodeFailed, Error::Wrap("can not encode event into Avro", bytes.error())};
  const auto* data = reinterpret_cast<const uint8_t*>(bytes->data());
  Error err = producer.Produce(log, {data, bytes->size()});
  if (!err) return {Ingest::kSent, Error()};
  if (Error qErr = queue.Enqueue(*bytes)) {
    Must(fatal, log.LogError({"msg", "can't push data to queue", "error", qErr}));
    return {Ingest::kLost, Error::Wrap("can't push data to queue", qErr)};
  }
  return {Ingest::kBuffered, err};
}

}  // namespace kestrel::failover
