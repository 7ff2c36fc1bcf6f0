// Reading the kafka section (see kafka.h).
#include "cmd/kestreld/settings/kafka.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <iterator>
#include <limits>
#include <vector>

#include "internal/producer/kafka/client.h"
#include "internal/producer/kafka/secrets.h"

namespace kestrel::kestreld::settings {
namespace {

using Kind = config::Value::Kind;

// What start-up's refusals of the producer's settings begin with.
const std::string kProducerFailed = "kafka: creating a new producer failed: ";

// "a, b or c".
std::string oneOf(const auto& names) {
  std::string out;
  const size_t n = std::size(names);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += i + 1 == n ? " or " : ", ";
    out += names[i];
  }
  return out;
}

std::optional<std::string> scalarText(const config::Value& v) {
  switch (v.kind()) {
    case Kind::kString: return v.AsString();
    case Kind::kInt: return std::to_string(v.AsInt());
    case Kind::kBool: return std::string(v.AsBool() ? "true" : "false");
    case Kind::kFloat: {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.AsFloat());
      return std::string(buf, end);
    }
    default: return std::nullopt;
  }
}

// kafka.acks: absent is -1; -1, 0 and 1 as numbers or quoted, and "all"
// (librdkafka's word for -1). Any other value is refused rather than read
// as 0, which would wait for no broker at all. The error follows "kafka.acks: ".
Result<int16_t> acks(const config::Value& v) {
  constexpr int16_t kAll = -1;
  if (v.IsNull()) return kAll;
  const std::string want = "must be -1 or all (all in-sync replicas), 1 (the leader) or 0 (no answer), got ";
  if (v.kind() == Kind::kInt) {
    const int64_t n = v.AsInt();
    if (n == -1 || n == 0 || n == 1) return static_cast<int16_t>(n);
    return Error(want + std::to_string(n));
  }
  if (v.kind() == Kind::kString) {
    const std::string& t = v.AsString();
    if (t == "all" || t == "-1") return kAll;
    if (t == "0" || t == "1") return static_cast<int16_t>(t[0] - '0');
    return Error(want + "\"" + t + "\"");
  }
  return Error(want + "a value that is not a number");
}

std::string acksWarning(int16_t acks) {
  return "kafka.acks is " + std::to_string(acks) + ": a broker that fails may lose events already answered 200 (" +
         (acks == 0 ? "nothing waits for a broker's answer" : "only the leader has them when it answers") +
         "), and the producer is not idempotent, so a retry may write a record twice or out of order; "
         "-1 waits for every in-sync replica";
}

// The producer's options as start-up would make them; the first value it
// refuses is the finding (under `key`, the text after it).
struct Refusal {
  std::string key;
  std::string text;
};

std::optional<Refusal> readOptions(Reader& r, kafka::Options* o) {
  const Result<int16_t> level = acks(r.Get("kafka.acks"));
  o->compression = r.String("kafka.compression_codec");
  o->lingerMs = r.Int("kafka.queue_buffering_max_ms");
  o->brokers = r.Strings("kafka.brokers");
  const config::Value client = r.Get("kafka.client");
  const config::Value headers = r.Get("kafka.headers");
  if (!level) return Refusal{"kafka.acks", level.error().Text()};
  o->acks = *level;
  // The others are text that begins with the key it is about.
  if (!client.IsNull() && client.kind() != Kind::kMap) {
    return Refusal{"kafka.client", "kafka.client: must be a map of librdkafka properties"};
  }
  for (const auto& [key, value] : client.Members()) {
    std::optional<std::string> text = scalarText(value);
    if (!text) return Refusal{"kafka.client", "kafka.client." + key + ": not a scalar"};
    o->client.emplace_back(key, std::move(*text));
  }
  if (!headers.IsNull() && headers.kind() != Kind::kMap) {
    return Refusal{"kafka.headers", "kafka.headers: must be a map of header names to text values"};
  }
  for (const auto& [name, value] : headers.Members()) {
    if (name.empty()) return Refusal{"kafka.headers", "kafka.headers: a header name is empty"};
    // A number or a bool would reach consumers as bytes of YAML's spelling;
    // quoting it says which bytes are meant.
    if (value.kind() != Kind::kString) {
      return Refusal{"kafka.headers", "kafka.headers." + name + ": must be text (quote a number or a bool)"};
    }
    o->headers.emplace_back(name, value.AsString());
  }
  return std::nullopt;
}

// Whether the producer could be made of these options.
std::optional<Refusal> usable(const kafka::Options& o) {
  if (o.brokers.empty()) return Refusal{"kafka.brokers", "no Kafka brokers listed in kafka.brokers"};
  for (const std::string& b : o.brokers) {
    // librdkafka would split an entry at its commas; the entry names one
    // address, so such an entry cannot be reached and is refused here.
    if (b.find(',') != std::string::npos) return Refusal{"kafka.brokers", "invalid broker address \"" + b + "\""};
  }
  // The properties the producer would set, checked by librdkafka itself
  // (names, types and ranges) without creating a client. Its messages may
  // quote a value: secrets never leave here.
  const kafka::Properties props = kafka::ClientProperties(o, "check-config");
  if (Result<kafka::ConfHandle> conf = kafka::BuildConf(props); !conf) {
    return Refusal{"kafka.client", kafka::Redactor(props)(conf.error().Text())};
  }
  return std::nullopt;
}

record::ShapeOptions shape(Reader& r) {
  record::ShapeOptions o;
  const std::string format = r.String("kafka.value_format");
  const config::Value id = r.Get("kafka.schema_id");
  o.keyField = r.String("kafka.key_field");
  if (format == "registry") {
    if (id.kind() != Kind::kInt) {
      const std::string text = "must be the schema's registry id (an integer) when kafka.value_format is registry";
      r.Refuse("kafka.schema_id", text, "kafka.schema_id: " + text);
    } else if (id.AsInt() < 0 || id.AsInt() > std::numeric_limits<int32_t>::max()) {
      const std::string text = std::to_string(id.AsInt()) + " is outside 0 to 2147483647";
      r.Refuse("kafka.schema_id", text, "kafka.schema_id: " + text);
    } else {
      o.registryId = static_cast<uint32_t>(id.AsInt());
    }
  } else if (!format.empty() && format != "avro") {
    const std::string text = "\"" + format + "\" is not avro or registry";
    r.Refuse("kafka.value_format", text, "kafka.value_format: " + text);
  }
  return o;
}

bool topicName(const std::string& t) {
  return t.size() <= 249 && t != "." && t != ".." && std::all_of(t.begin(), t.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '.' || c == '_' || c == '-';
         });
}

const std::string kTopicRule = "letters, digits, '.', '_', '-'; at most 249";

// An error whose start-up message is the check's line: "<key>: <text>".
void refuse(Reader& r, const std::string& key, const std::string& text) { r.Refuse(key, text, key + ": " + text); }

// kafka.delivery and, under exactly_once, what the transactions are made
// of. Under the mock driver the transactional id and the progress topic are
// read and not judged.
void delivery(Reader& r, bool mock, Kafka* k) {
  constexpr std::string_view kDefaultProgressTopic = "kestreld-progress";
  const std::string name = r.String("kafka.delivery");
  const char* const exactlyOnceKeys[] = {"kafka.transactional_id", "kafka.progress_topic", "kafka.transaction_interval",
                                         "kafka.transaction_max_records"};
  std::vector<const char*> given;
  for (const char* key : exactlyOnceKeys) {
    if (r.Present(key)) given.push_back(key);
  }
  if (name == "exactly_once") {
    k->delivery = Delivery::kExactlyOnce;
  } else if (!name.empty() && name != "at_least_once") {
    refuse(r, "kafka.delivery", "\"" + name + "\" is not at_least_once or exactly_once");
    return;
  } else {
    for (const char* key : given) r.Warn(key, "is set while kafka.delivery is at_least_once: nothing reads it");
    return;
  }

  if (r.Present("kafka.transaction_interval")) {
    const std::chrono::nanoseconds interval = r.Duration("kafka.transaction_interval");
    if (interval < std::chrono::milliseconds(1)) {
      refuse(r, "kafka.transaction_interval",
             "must be a span of at least 1ms, written with its unit (100ms, 1s), not \"" +
                 r.String("kafka.transaction_interval") + "\"");
    } else {
      k->transactions.interval = std::chrono::duration_cast<std::chrono::milliseconds>(interval);
    }
  }
  const std::string maxKey = "kafka.transaction_max_records";
  if (const std::optional<int64_t> n = r.Integer(maxKey); n && *n < 1) {
    r.Refuse(maxKey, "must be at least 1 (is " + std::to_string(*n) + ")",
             maxKey + " must be at least 1, got " + std::to_string(*n));
  } else if (n) {
    k->transactions.maxRecords = *n;
  }

  kafka::Options& o = k->producer;
  o.transactionalId = r.String("kafka.transactional_id");
  o.progressTopic =
      r.Present("kafka.progress_topic") ? r.String("kafka.progress_topic") : std::string(kDefaultProgressTopic);
  if (mock) return;
  if (o.transactionalId.empty()) {
    refuse(r, "kafka.transactional_id", "must be set under kafka.delivery exactly_once (one per instance and buffer)");
  }
  if (!topicName(o.progressTopic)) {
    refuse(r, "kafka.progress_topic", "\"" + o.progressTopic + "\" is not a Kafka topic name (" + kTopicRule + ")");
  } else if (o.progressTopic == k->topic) {
    // Consumers of the events would read the progress records among them.
    refuse(r, "kafka.progress_topic", "must not be kafka.topic, the events' topic");
  }
}

}  // namespace

Kafka ReadKafka(Reader& r, bool debug) {
  Kafka k;
  k.shape = shape(r);
  k.mockDriver = r.String("kafka.driver") == "mock";
  k.topic = r.String("kafka.topic");
  k.producer.debug = debug;
  const std::optional<Refusal> unread = readOptions(r, &k.producer);
  delivery(r, k.mockDriver, &k);
  if (k.mockDriver) {
    r.Warn("kafka.driver", "is mock: events are taken from the buffer and sent nowhere");
    return k;
  }
  // No broker takes a record without a topic: a service started without one
  // would fail every send, and cycle every event through its buffer.
  if (k.topic.empty()) {
    r.Refuse("kafka.topic", "must name the topic every event is sent to",
             kProducerFailed + "kafka.topic is empty: records need a topic");
  } else if (!topicName(k.topic)) {
    // Every send would be refused, as for no topic.
    r.Refuse("kafka.topic", "\"" + k.topic + "\" is not a Kafka topic name (" + kTopicRule + ")",
             kProducerFailed + "kafka.topic must be a Kafka topic name (" + kTopicRule + "), got \"" + k.topic + "\"");
  }
  const auto& codecs = kafka::kCompressionCodecs;
  if (r.Present("kafka.compression_codec") &&
      std::find(std::begin(codecs), std::end(codecs), k.producer.compression) == std::end(codecs)) {
    r.Warn("kafka.compression_codec",
           "\"" + k.producer.compression + "\" is not " + oneOf(codecs) + ": no compression");
  }
  (void)r.Integer("kafka.queue_buffering_max_ms");
  if (unread) {
    const std::string startup = unread->key == "kafka.acks" ? "kafka.acks: " + unread->text : unread->text;
    r.Refuse(unread->key, unread->text, kProducerFailed + startup);
    return k;
  }
  if (k.producer.acks != -1 && k.delivery == Delivery::kExactlyOnce) {
    refuse(r, "kafka.acks",
           "must be -1 or all under kafka.delivery exactly_once (transactions need an idempotent producer), got " +
               std::to_string(k.producer.acks));
  } else if (k.producer.acks != -1) {
    k.acksWarning = acksWarning(k.producer.acks);
    r.Warn("kafka.acks", k.acksWarning->substr(std::string_view("kafka.acks ").size()));
  }
  if (const std::optional<Refusal> refused = usable(k.producer)) {
    r.Refuse(refused->key, refused->text, kProducerFailed + refused->text);
  }
  return k;
}

Result<record::Shape> MakeShape(const record::ShapeOptions& options, std::string_view schemaText) {
  Result<record::Shape> made = record::Shape::New(options, schemaText);
  if (!made) return Error::Wrap("kafka.key_field", made.error());
  return made;
}

void ProbeKafka(const Kafka& kafka, const std::optional<std::string>& schemaText, Probe& p) {
  if (!schemaText) return;
  if (Result<record::Shape> made = MakeShape(kafka.shape, *schemaText); !made) {
    const std::string text = made.error().Text();
    const size_t colon = text.find(": ");
    p.Fails(text.substr(0, colon), text.substr(colon + 2));
  }
}

}  // namespace kestrel::kestreld::settings
