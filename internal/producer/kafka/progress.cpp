// Progress records: their text (RapidJSON to read, the JSON writers of
// kit/json to write), the progress topic's creation through the Admin API and
// its read by a short-lived read_committed consumer.
#include "internal/producer/kafka/progress.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

#include <rapidjson/document.h>

#include "internal/producer/kafka/client.h"
#include "kit/json/text.h"

namespace kestrel::kafka {
namespace {

using Clock = std::chrono::steady_clock;

struct EventDeleter {
  void operator()(rd_kafka_event_t* e) const { rd_kafka_event_destroy(e); }
};
struct NewTopicDeleter {
  void operator()(rd_kafka_NewTopic_t* t) const { rd_kafka_NewTopic_destroy(t); }
};
struct AdminOptionsDeleter {
  void operator()(rd_kafka_AdminOptions_t* o) const { rd_kafka_AdminOptions_destroy(o); }
};
struct MessageDeleter {
  void operator()(rd_kafka_message_t* m) const { rd_kafka_message_destroy(m); }
};
struct PartitionListDeleter {
  void operator()(rd_kafka_topic_partition_list_t* l) const { rd_kafka_topic_partition_list_destroy(l); }
};
// A consumer is closed before it is destroyed (it leaves no group: it has
// none, its partitions are assigned by hand).
struct ConsumerDeleter {
  void operator()(rd_kafka_t* rk) const {
    (void)rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
  }
};

int millis(std::chrono::milliseconds d) { return static_cast<int>(std::max<int64_t>(0, d.count())); }
int millisUntil(Clock::time_point deadline) {
  return millis(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// The progress topic's settings beside its partition count and replication.
constexpr std::pair<const char*, const char*> kTopicConfig[] = {
    {"cleanup.policy", "compact"},
    {"segment.ms", "600000"},
};
constexpr int kMostReplicas = 3;
constexpr int kMostInSync = 2;

// The names of librdkafka's producer-only properties, from its own table
// (rd_kafka_conf_properties_show: "name | P | ..." rows), read once.
const std::set<std::string, std::less<>>& producerOnlyProperties() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    char* text = nullptr;
    size_t size = 0;
    FILE* table = open_memstream(&text, &size);
    if (table == nullptr) return out;
    rd_kafka_conf_properties_show(table);
    std::fclose(table);
    const std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    const std::string_view all(text, size);
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      if (end == std::string_view::npos) end = all.size();
      const std::string_view line = all.substr(at, end - at);
      at = end + 1;
      const size_t bar = line.find('|');
      if (bar == std::string_view::npos || line.substr(bar + 1, 5) != "  P  ") continue;
      const std::string_view name = line.substr(0, line.find(' '));
      if (!name.empty()) out.emplace(name);
    }
    return out;
  }();
  return names;
}

void logTo(const rd_kafka_t* rk, int level, const char* facility, const char* text) {
  const auto* log = static_cast<const ClientLog*>(rd_kafka_opaque(rk));
  log->Write(level, facility ? facility : "", text ? text : "");
}

using ConsumerHandle = std::unique_ptr<rd_kafka_t, ConsumerDeleter>;

// A consumer of `props`, logging to `log` (none: standard error).
Result<ConsumerHandle> consumer(const Properties& props, const ClientLog* log) {
  Result<ConfHandle> conf = BuildConf(props);
  if (!conf) return conf.error();
  if (log) {
    rd_kafka_conf_set_log_cb(conf->get(), &logTo);
    rd_kafka_conf_set_opaque(conf->get(), const_cast<ClientLog*>(log));
  }
  char errstr[512];
  // rd_kafka_new owns the configuration only when it succeeds.
  ConsumerHandle rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf->get(), errstr, sizeof errstr));
  if (!rk) return Error(errstr);
  (void)conf->release();
  rd_kafka_poll_set_consumer(rk.get());
  return rk;
}

}  // namespace

std::string ProgressKey(std::string_view transactionalId, std::string_view bufferIdentity) {
  std::string key(transactionalId);
  key += '/';
  key += bufferIdentity;
  return key;
}

std::string ProgressValue(std::string_view transactionalId, const producer::Progress& progress) {
  std::string out = "{\"transactional_id\":";
  json::AppendJSONString(&out, transactionalId);
  out += ",\"buffer\":";
  json::AppendJSONString(&out, progress.buffer);
  out += ",\"next\":";
  json::AppendJSONInt(&out, progress.next);
  out += '}';
  return out;
}

Result<producer::Progress> ParseProgress(std::string_view transactionalId, std::string_view bufferIdentity,
                                         std::string_view value) {
  rapidjson::Document doc;
  doc.Parse(value.data(), value.size());
  if (doc.HasParseError() || !doc.IsObject()) return Error("not a JSON object");
  const auto text = [&](const char* name) -> std::optional<std::string_view> {
    if (!doc.HasMember(name) || !doc[name].IsString()) return std::nullopt;
    return std::string_view(doc[name].GetString(), doc[name].GetStringLength());
  };
  const std::optional<std::string_view> id = text("transactional_id");
  const std::optional<std::string_view> buffer = text("buffer");
  if (!id || !buffer || !doc.HasMember("next") || !doc["next"].IsInt64() || doc["next"].GetInt64() < 0) {
    return Error("no \"transactional_id\" and \"buffer\" texts and \"next\" index");
  }
  if (*id != transactionalId || *buffer != bufferIdentity) {
    return Error("a record of " + ProgressKey(*id, *buffer) + " under the key " +
                 ProgressKey(transactionalId, bufferIdentity));
  }
  return producer::Progress{std::string(*buffer), doc["next"].GetInt64()};
}

Error EnsureProgressTopic(rd_kafka_t* rk, const std::string& topic, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  const rd_kafka_metadata_t* md = nullptr;
  if (const rd_kafka_resp_err_t err = rd_kafka_metadata(rk, 1, nullptr, &md, millis(timeout))) {
    return Error(std::string("reading the cluster's metadata failed: ") + rd_kafka_err2str(err), err);
  }
  const MetadataHandle owned(md);
  for (int i = 0; i < md->topic_cnt; ++i) {
    if (md->topics[i].topic == topic && md->topics[i].err == RD_KAFKA_RESP_ERR_NO_ERROR) return Error();
  }
  const int replicas = std::min(kMostReplicas, md->broker_cnt);
  char errstr[512];
  std::unique_ptr<rd_kafka_NewTopic_t, NewTopicDeleter> newTopic(
      rd_kafka_NewTopic_new(topic.c_str(), 1, replicas, errstr, sizeof errstr));
  if (!newTopic) return Error(errstr);
  const std::string inSync = std::to_string(std::min(kMostInSync, replicas));
  (void)rd_kafka_NewTopic_set_config(newTopic.get(), "min.insync.replicas", inSync.c_str());
  for (const auto& [name, value] : kTopicConfig) (void)rd_kafka_NewTopic_set_config(newTopic.get(), name, value);

  std::unique_ptr<rd_kafka_AdminOptions_t, AdminOptionsDeleter> admin(
      rd_kafka_AdminOptions_new(rk, RD_KAFKA_ADMIN_OP_CREATETOPICS));
  // The controller answers once the topic exists (or could not be made).
  (void)rd_kafka_AdminOptions_set_request_timeout(admin.get(), millisUntil(deadline), errstr, sizeof errstr);
  (void)rd_kafka_AdminOptions_set_operation_timeout(admin.get(), millisUntil(deadline), errstr, sizeof errstr);
  const QueueHandle results(rd_kafka_queue_new(rk));
  rd_kafka_NewTopic_t* topics[] = {newTopic.get()};
  rd_kafka_CreateTopics(rk, topics, 1, admin.get(), results.get());
  // The request's own timeout ends it; the margin only covers its answer's
  // way back.
  const std::unique_ptr<rd_kafka_event_t, EventDeleter> ev(
      rd_kafka_queue_poll(results.get(), millisUntil(deadline) + 5000));
  if (!ev) return Error("no answer to the topic's creation");
  if (const rd_kafka_resp_err_t err = rd_kafka_event_error(ev.get())) {
    return Error(rd_kafka_event_error_string(ev.get()), err);
  }
  size_t count = 0;
  const rd_kafka_topic_result_t** created =
      rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev.get()), &count);
  for (size_t i = 0; i < count; ++i) {
    const rd_kafka_resp_err_t err = rd_kafka_topic_result_error(created[i]);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR && err != RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS) {
      const char* why = rd_kafka_topic_result_error_string(created[i]);
      return Error(why ? why : rd_kafka_err2str(err), err);
    }
  }
  return Error();
}

Properties ReaderProperties(const Properties& producerProperties) {
  const auto& producerOnly = producerOnlyProperties();
  Properties out;
  for (const auto& [name, value] : producerProperties) {
    if (!producerOnly.contains(name)) out.emplace_back(name, value);
  }
  // librdkafka wants a group even for partitions assigned by hand; the
  // reader commits nothing in it and never joins it.
  out.insert(out.end(), {
                            {"group.id", "kestreld-progress-reader"},
                            {"isolation.level", "read_committed"},
                            {"enable.partition.eof", "true"},
                            {"enable.auto.commit", "false"},
                            {"auto.offset.reset", "earliest"},
                            // A broker holds a fetch this long when it has
                            // nothing new, also when the last stable offset
                            // moved on: the lag of the read's end behind a
                            // commit (librdkafka's default, 500 ms).
                            {"fetch.wait.max.ms", "100"},
                        });
  return out;
}

Result<std::optional<ProgressRecord>> ReadLastRecord(const Properties& readerProperties, const std::string& topic,
                                                     std::string_view key, std::chrono::milliseconds timeout,
                                                     const ClientLog* log) {
  const Clock::time_point deadline = Clock::now() + timeout;
  Result<ConsumerHandle> reader = consumer(readerProperties, log);
  if (!reader) return reader.error();
  const ConsumerHandle rk = std::move(reader).value();
  // The ends are asked of a client that reads uncommitted records: a
  // client's offset request has its isolation level, and under
  // read_committed the broker answers the last stable offset, which stays
  // below the records of a transaction still open, or of one whose commit
  // returned before its markers were written.
  Properties uncommitted = readerProperties;
  uncommitted.emplace_back("isolation.level", "read_uncommitted");
  Result<ConsumerHandle> ends = consumer(uncommitted, log);
  if (!ends) return ends.error();

  const TopicHandle handle(rd_kafka_topic_new(rk.get(), topic.c_str(), nullptr));
  const rd_kafka_metadata_t* md = nullptr;
  if (const rd_kafka_resp_err_t err = rd_kafka_metadata(rk.get(), 0, handle.get(), &md, millisUntil(deadline))) {
    return Error(std::string("reading the topic's metadata failed: ") + rd_kafka_err2str(err), err);
  }
  const MetadataHandle owned(md);
  if (md->topic_cnt != 1 || md->topics[0].err) {
    const rd_kafka_resp_err_t err = md->topic_cnt == 1 ? md->topics[0].err : RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
    return Error(std::string("no topic to read: ") + rd_kafka_err2str(err), err);
  }
  const int partitions = md->topics[0].partition_cnt;

  // The end each partition is read to: its high watermark now, which counts
  // the records of transactions still open. A read_committed consumer's EOF
  // is the partition's last stable offset, which reaches this end once they
  // have ended.
  std::vector<int64_t> end(static_cast<size_t>(partitions));
  std::vector<int64_t> reached(static_cast<size_t>(partitions), -1);
  const std::unique_ptr<rd_kafka_topic_partition_list_t, PartitionListDeleter> assignment(
      rd_kafka_topic_partition_list_new(partitions));
  for (int p = 0; p < partitions; ++p) {
    int64_t low = 0;
    int64_t high = 0;
    if (const rd_kafka_resp_err_t err =
            rd_kafka_query_watermark_offsets(ends->get(), topic.c_str(), p, &low, &high, millisUntil(deadline))) {
      return Error("reading the end of partition " + std::to_string(p) + " failed: " + rd_kafka_err2str(err), err);
    }
    end[static_cast<size_t>(p)] = high;
    if (low == high) reached[static_cast<size_t>(p)] = high;  // nothing to read there
    rd_kafka_topic_partition_list_add(assignment.get(), topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  }
  if (const rd_kafka_resp_err_t err = rd_kafka_assign(rk.get(), assignment.get())) {
    return Error(std::string("assigning the topic's partitions failed: ") + rd_kafka_err2str(err), err);
  }

  std::optional<ProgressRecord> last;
  std::string lastError;
  const auto done = [&] {
    for (size_t p = 0; p < end.size(); ++p) {
      if (reached[p] < end[p]) return false;
    }
    return true;
  };
  while (!done()) {
    if (Clock::now() >= deadline) {
      std::string text = "timed out before the end of every partition:";
      for (size_t p = 0; p < end.size(); ++p) {
        if (reached[p] < end[p]) {
          text += " partition " + std::to_string(p) + " read to offset " +
                  std::to_string(std::max<int64_t>(0, reached[p])) + " of " + std::to_string(end[p]);
        }
      }
      text += " (a transaction still open there holds the end back)";
      if (!lastError.empty()) text += "; the client's last error: " + lastError;
      return Error(std::move(text), RD_KAFKA_RESP_ERR__TIMED_OUT);
    }
    const std::unique_ptr<rd_kafka_message_t, MessageDeleter> msg(
        rd_kafka_consumer_poll(rk.get(), std::min(100, millisUntil(deadline))));
    if (!msg || msg->partition < 0 || msg->partition >= partitions) continue;
    const auto p = static_cast<size_t>(msg->partition);
    if (msg->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      reached[p] = std::max(reached[p], msg->offset);
      continue;
    }
    if (msg->err) {
      // The consumer retries by itself; what it met is told if the time
      // runs out.
      lastError = rd_kafka_message_errstr(msg.get());
      continue;
    }
    if (std::string_view(static_cast<const char*>(msg->key), msg->key_len) == key) {
      last = ProgressRecord{std::string(static_cast<const char*>(msg->payload), msg->len), msg->partition, msg->offset};
    }
  }
  return last;
}

}  // namespace kestrel::kafka
