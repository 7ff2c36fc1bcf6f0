// The mapping from the service's Kafka settings to librdkafka properties.
#include "internal/producer/kafka/options.h"

#include <algorithm>
#include <array>
#include <charconv>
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

Result<std::string> scalarText(const config::Value& v) {
  switch (v.kind()) {
    case config::Value::Kind::kString:
      return v.AsString();
    case config::Value::Kind::kInt:
      return std::to_string(v.AsInt());
    case config::Value::Kind::kBool:
      return std::string(v.AsBool() ? "true" : "false");
    case config::Value::Kind::kFloat: {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.AsFloat());
      return std::string(buf, end);
    }
    default:
      return Error("not a scalar");
  }
}

// kafka.acks: absent is -1; -1, 0 and 1 as numbers or quoted, and "all"
// (librdkafka's word for -1). Any other value is refused rather than read
// as 0, which would wait for no broker at all.
Result<int16_t> readAcks(const config::Value& v) {
  constexpr int16_t kAll = -1;
  if (v.IsNull()) return kAll;
  const std::string want = "kafka.acks: must be -1 or all (all in-sync replicas), 1 (the leader) or 0 (no answer), got ";
  if (v.kind() == config::Value::Kind::kInt) {
    const int64_t n = v.AsInt();
    if (n == -1 || n == 0 || n == 1) return static_cast<int16_t>(n);
    return Error(want + std::to_string(n));
  }
  if (v.kind() == config::Value::Kind::kString) {
    const std::string& t = v.AsString();
    if (t == "all" || t == "-1") return kAll;
    if (t == "0" || t == "1") return static_cast<int16_t>(t[0] - '0');
    return Error(want + "\"" + t + "\"");
  }
  return Error(want + "a value that is not a number");
}

}  // namespace

int CompressionCodec(std::string_view configured) {
  for (int codec = 0; codec < static_cast<int>(std::size(kCompressionCodecs)); ++codec) {
    if (configured == kCompressionCodecs[codec]) return codec;
  }
  return 0;
}

Result<Options> ReadOptions(const config::Settings& settings, std::string clientId) {
  Options o;
  o.clientId = std::move(clientId);
  o.debug = settings.GetString("general.log_level") == "debug";
  if (Result<int16_t> acks = readAcks(settings.Get("kafka.acks")); !acks) {
    return acks.error();
  } else {
    o.acks = *acks;
  }
  o.compression = settings.GetString("kafka.compression_codec");
  o.lingerMs = settings.GetInt("kafka.queue_buffering_max_ms");
  o.brokers = settings.GetStringSlice("kafka.brokers");
  const config::Value client = settings.Get("kafka.client");
  if (!client.IsNull() && client.kind() != config::Value::Kind::kMap) {
    return Error("kafka.client: must be a map of librdkafka properties");
  }
  for (const auto& [key, value] : client.Members()) {
    Result<std::string> text = scalarText(value);
    if (!text) return Error::Wrap("kafka.client." + key, text.error());
    o.client.emplace_back(key, std::move(text).value());
  }
  const config::Value headers = settings.Get("kafka.headers");
  if (!headers.IsNull() && headers.kind() != config::Value::Kind::kMap) {
    return Error("kafka.headers: must be a map of header names to text values");
  }
  for (const auto& [name, value] : headers.Members()) {
    if (name.empty()) return Error("kafka.headers: a header name is empty");
    // A number or a bool would reach consumers as bytes of YAML's spelling;
    // quoting it says which bytes are meant.
    if (value.kind() != config::Value::Kind::kString) {
      return Error("kafka.headers." + name + ": must be text (quote a number or a bool)");
    }
    o.headers.emplace_back(name, value.AsString());
  }
  return o;
}

std::optional<std::string> AcksWarning(const Options& o) {
  if (o.acks == -1) return std::nullopt;
  return "kafka.acks is " + std::to_string(o.acks) +
         ": a broker that fails may lose events already answered 200 (" +
         (o.acks == 0 ? "nothing waits for a broker's answer" : "only the leader has them when it answers") +
         "), and the producer is not idempotent, so a retry may write a record twice or out of order; "
         "-1 waits for every in-sync replica";
}

Result<Properties> ClientProperties(const Options& o) {
  if (o.brokers.empty()) return Error("no Kafka brokers listed in kafka.brokers");
  std::string bootstrap;
  for (const std::string& b : o.brokers) {
    // librdkafka would split an entry at its commas; the entry names one
    // address, so such an entry cannot be reached and is refused here.
    if (b.find(',') != std::string::npos) return Error("invalid broker address \"" + b + "\"");
    if (!bootstrap.empty()) bootstrap += ',';
    bootstrap += b;
  }
  const int64_t linger = o.lingerMs > 0 ? o.lingerMs : 0;

  // Service setting                         librdkafka property
  // ---------------------------------------------------------------------------
  // client id: local host name               client.id
  // brokers: kafka.brokers                   bootstrap.servers
  // required acks: kafka.acks (int16)        acks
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
  // operators' raw properties                kafka.client members, last (they win)
  Properties p = {
      {"client.id", o.clientId},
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
  p.insert(p.end(), o.client.begin(), o.client.end());
  return p;
}

}  // namespace kestrel::kafka
