// Owning handles for librdkafka objects and the creation of a producer
// client whose cluster answered a metadata request.
#pragma once

#include <librdkafka/rdkafka.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/producer/kafka/options.h"
#include "kit/result/result.h"
#include "kit/sys/mutex.h"

namespace kestrel::kafka {

struct KafkaDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
struct ConfDeleter {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
struct MetadataDeleter {
  void operator()(const rd_kafka_metadata_t* m) const { rd_kafka_metadata_destroy(m); }
};

struct TopicDeleter {
  void operator()(rd_kafka_topic_t* t) const { rd_kafka_topic_destroy(t); }
};

struct HeadersDeleter {
  void operator()(rd_kafka_headers_t* h) const { rd_kafka_headers_destroy(h); }
};

struct QueueDeleter {
  void operator()(rd_kafka_queue_t* q) const { rd_kafka_queue_destroy(q); }
};

// Must go before the KafkaHandle it was got from.
using QueueHandle = std::unique_ptr<rd_kafka_queue_t, QueueDeleter>;
using HeadersHandle = std::unique_ptr<rd_kafka_headers_t, HeadersDeleter>;
using KafkaHandle = std::unique_ptr<rd_kafka_t, KafkaDeleter>;
// Must go before the KafkaHandle it was made from.
using TopicHandle = std::unique_ptr<rd_kafka_topic_t, TopicDeleter>;
using ConfHandle = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;
using MetadataHandle = std::unique_ptr<const rd_kafka_metadata_t, MetadataDeleter>;

// A configuration with every property set in order; the first refused
// property fails the whole (librdkafka's message names it).
Result<ConfHandle> BuildConf(const Properties& props);

// What the client's error callback reported while Connect waits for the
// cluster: the callback the caller set on the configuration hands each
// error to Note, and Connect reads the outcome between its waits.
class StartErrors {
 public:
  // Remembers `reason` as the client's last error. librdkafka's "all
  // brokers down" only sums up the connections' own failures, so it does not
  // replace a more telling error already seen. Safe from any thread.
  void Note(rd_kafka_resp_err_t err, std::string_view reason) EXCLUDES(mu_);
  // The last error, or empty when there was none.
  std::string Last() const EXCLUDES(mu_);
  // Set by an error that no wait can mend: the cluster refused the client's
  // credentials (authentication), or the client can send nothing ever again
  // (fatal). A TLS failure is not one: a broker whose certificate is being
  // renewed comes back by itself.
  bool Final() const EXCLUDES(mu_);

 private:
  mutable sys::Mutex mu_;
  std::string last_ GUARDED_BY(mu_);
  bool lastIsSummary_ GUARDED_BY(mu_) = false;
  bool final_ GUARDED_BY(mu_) = false;
};

// Creates the producer from `conf` (taken over in every case) and reads the
// full cluster metadata, waiting at most socket.timeout.ms (librdkafka's
// timeout of one network request; its metadata.request.timeout.ms is no
// longer used and only draws a warning).
//
// While no broker is usable the wait goes in short slices, with the
// client's queued events served (rd_kafka_poll) between them: its error
// callback runs on this thread. With `errors` fed by that callback, a final
// error (StartErrors::Final) ends the wait at once and is the returned
// error, with the time it took; any other failure is librdkafka's own text,
// followed by the client's last error when there was one. Without `errors`
// the returned error is librdkafka's alone.
Result<KafkaHandle> Connect(ConfHandle conf, const StartErrors* errors = nullptr);

}  // namespace kestrel::kafka
