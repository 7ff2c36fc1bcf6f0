// The mapping from the producer's options to librdkafka properties.
#include "internal/producer/kafka/options.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace kestrel::kafka {
namespace {

// librdkafka names of the protocol's codecs, indexed by codec number.
constexpr std::array<const char*, 4> kCodecNames = {"none", "gzip", "snappy", "lz4"};

// How long the client may keep one record before reporting it failed,
// plus the batching wait: four request timeouts of 10 s. Retries are not
// counted; they go on (100 ms apart) until this bound, so that a broker
// that fails over within it loses no send. librdkafka's own default (5
// minutes) would let a send to a dead cluster hold its dispatcher slot far
// longer.
constexpr int64_t kAttemptsMs = 4 * 10'000;
// The retries librdkafka allows: in effect no count, message.timeout.ms
// bounds them.
constexpr int64_t kRetriesUnbounded = 2'147'483'647;
// How long keyless records keep to one partition at the least (librdkafka's
// own default for its default batching wait of 5 ms), so that a batch fills
// one partition's request rather than scattering across all of them.
constexpr int64_t kStickyMinMs = 10;
// How long a transaction may stay open before the coordinator aborts it;
// a record's life in the client may not exceed it (librdkafka refuses that).
constexpr int64_t kTransactionTimeoutMs = 60'000;

}  // namespace

int CompressionCodec(std::string_view configured) {
  for (int codec = 0; codec < static_cast<int>(std::size(kCompressionCodecs)); ++codec) {
    if (configured == kCompressionCodecs[codec]) return codec;
  }
  return 0;
}

Properties ClientProperties(const Options& o, std::string_view clientId) {
  std::string bootstrap;
  for (const std::string& b : o.brokers) {
    if (!bootstrap.empty()) bootstrap += ',';
    bootstrap += b;
  }
  const int64_t linger = o.lingerMs > 0 ? o.lingerMs : 0;

  // Service setting                         librdkafka property
  // ---------------------------------------------------------------------------
  // client id: local host name               client.id
  // brokers                                  bootstrap.servers
  // required acks (int16)                    acks
  // no duplicate, no reordering on a retry   enable.idempotence=true when acks is -1
  //                                          (librdkafka requires acks=all for it)
  // compression: codec table                 compression.codec
  // batching interval (0: no wait)           linger.ms
  // successes and errors reported            delivery reports (dr_msg_cb, set by New)
  // protocol: API-versions request           api.version.request=true
  // keyless records: random partition        partitioner=consistent_random with
  //   drawn per batch, not per record        sticky.partitioning.linger.ms=2 x linger,
  //                                          at least 10 ms (against a 3-node cluster
  //                                          3.5-6.6 x fewer produce requests for
  //                                          the same records: bench/RESULTS.md)
  // records queued in the client: no count   queue.buffering.max.messages=0 (the
  //   of its own                             send slots bound them; its 100,000 would
  //                                          refuse sends past that many slots)
  // retries: until the record's life ends,  message.send.max.retries=2147483647,
  //   100 ms apart                           retry.backoff.ms=100
  // broker wait for acks: 10 s               request.timeout.ms=10000
  // largest record: 1,000,000 bytes          message.max.bytes=1000000
  // metadata: full, every 10 minutes         topic.metadata.refresh.sparse=false,
  //                                          topic.metadata.refresh.interval.ms=600000
  // metadata retries 250 ms apart            topic.metadata.refresh.fast.interval.ms=250
  // dial, read, write timeouts: 30 s         socket.connection.setup.timeout.ms=30000,
  //                                          socket.timeout.ms=30000 (also the bound
  //                                          of the start-up metadata read)
  // at most 5 requests per connection        max.in.flight.requests.per.connection=5
  //   (the most idempotence allows)
  // a record's life in the client            message.timeout.ms=40000 + linger
  // transactional id (exactly-once)        transactional.id, enable.idempotence=true,
  //                                          acks=all, transaction.timeout.ms=60000,
  //                                          message.timeout.ms at most that
  // operators' raw properties                Options::client, last (they win)
  Properties p = {
      {"client.id", std::string(clientId)},
      {"bootstrap.servers", bootstrap},
      {"acks", std::to_string(o.acks)},
      {"enable.idempotence", o.acks == -1 ? "true" : "false"},
      {"compression.codec", kCodecNames[static_cast<size_t>(CompressionCodec(o.compression))]},
      {"linger.ms", std::to_string(linger)},
      {"api.version.request", "true"},
      {"partitioner", "consistent_random"},
      {"sticky.partitioning.linger.ms", std::to_string(std::max<int64_t>(kStickyMinMs, 2 * linger))},
      {"queue.buffering.max.messages", "0"},
      {"message.send.max.retries", std::to_string(kRetriesUnbounded)},
      {"retry.backoff.ms", "100"},
      {"request.timeout.ms", "10000"},
      {"message.max.bytes", "1000000"},
      {"topic.metadata.refresh.sparse", "false"},
      {"topic.metadata.refresh.interval.ms", "600000"},
      {"topic.metadata.refresh.fast.interval.ms", "250"},
      {"socket.connection.setup.timeout.ms", "30000"},
      {"socket.timeout.ms", "30000"},
      {"max.in.flight.requests.per.connection", "5"},
      {"message.timeout.ms", std::to_string(kAttemptsMs + linger)},
  };
  if (!o.transactionalId.empty()) {
    p.insert(p.end(), {
                          {"transactional.id", o.transactionalId},
                          {"enable.idempotence", "true"},
                          {"acks", "all"},
                          {"transaction.timeout.ms", std::to_string(kTransactionTimeoutMs)},
                          {"message.timeout.ms", std::to_string(std::min(kTransactionTimeoutMs, kAttemptsMs + linger))},
                      });
  }
  p.insert(p.end(), o.client.begin(), o.client.end());
  return p;
}

}  // namespace kestrel::kafka
