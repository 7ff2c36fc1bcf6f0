// -check-config's findings, YAML text to findings, beside what start-up
// makes of the same text: the readers it runs refuse exactly when the check
// reports an error, but for the probes of the files the settings name
// (start-up fails opening them). The probes pass here, on a temporary
// directory, unless a row breaks them.
#include "cmd/kestreld/checkconfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/kestreld/settings/test_support.h"

namespace kestrel::kestreld {
namespace {

namespace fs = std::filesystem;
using settings::testing::FromYaml;
using settings::testing::Lines;

// Runs a table of edits to one valid YAML text through the check and through start-up's readers,
// and compares the two outcomes. Each row gets its own temporary directory, whose path is written
// into the YAML, so the probes meet real files. The edited text is parsed once; CheckConfig and
// settings::Read then work on the same settings, and the row states the expected findings, the
// message start-up stops with and how the two relate. A second test looks for a secret value in
// the findings for a refused Kafka client.
class TempDir {
 public:
  TempDir() {
    // mkdtemp demands that the template end in these six X's; it overwrites them in place with a
    // unique suffix, which is why the string is stored in path_ first and passed through the
    // writable data().
    path_ = (fs::temp_directory_path() / "kestrel-check-XXXXXX").string();
    // After this call path_ holds the final name and the directory exists. The check is an EXPECT
    // because gtest's ASSERT macros return from the function they stand in and cannot be used in a
    // constructor.
    EXPECT_NE(::mkdtemp(path_.data()), nullptr);
  }
  // Removes the whole tree, whatever the test put in it. It also runs when an ASSERT leaves the
  // test early, so a failing row does not leave its directory behind.
  ~TempDir() { fs::remove_all(path_); }
  // Two copies would hold the same path, and the first to be destroyed would delete the directory
  // the other still uses.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The configuration the process tests run with.
std::string baseConfig(const std::string& dir) {
  // Rows edit this text by searching for pieces of it, so its spelling, indentation and order are
  // part of the table. A searched piece must hit the intended place first: "concurrency: 2\n"
  // finds the failover key because the earlier subscriber_concurrency has 4. KESTREL_EVENT_SCHEMA
  // must be a string literal, since it is joined to its neighbours at compile time. The two ports
  // differ because sharing one address is an error of its own.
  return "general:\n  bind_address: 127.0.0.1\n  bind_port: 15566\n  log_level: debug\n  unready_grace: 0s\n"
         "buffer:\n  filepath: " +
         dir +
         "/buffer\n  schema_file: " KESTREL_EVENT_SCHEMA
         "\n"
         "  subscriber_concurrency: 4\n  items_soft_limit: 1000000\n"
         "kafka:\n  driver: mock\n  topic: events\n"
         "failover:\n  directory: " +
         dir +
         "/failover\n  batch_size: 100\n  concurrency: 2\n"
         "metrics:\n  host: 127.0.0.1\n  port: 15567\n";
}

// What start-up makes of a row that the check reports an error for.
enum class Startup {
  // Warnings do not count here: a row with warnings only must let start-up run on.
  kAgrees,   // refuses with `stop` exactly when the check reports an error
  // Such a row leaves `stop` empty although `error` is true, since the readers alone find nothing
  // to refuse.
  kOpening,  // its readers pass; it fails opening what the settings name
};

// One textual edit, applied to the first match only. Edits run in the order listed, and a later
// one sees what an earlier one left: many rows first swap in kKafka and then insert keys at the
// "brokers: [" that it brought.
struct Change {
  std::string from;
  std::string to;  // "{dir}" stands for the temporary directory
};

// Rows are filled by position, so the order of the members matters, and the last two can be left
// out by a row that start-up accepts.
struct Row {
  std::vector<Change> changes;
  bool error;                      // the check reports an error (exit status 2)
  // Findings not named here are tolerated. An empty list therefore asks for nothing, and a row
  // that has one still passes if the check adds a warning.
  std::vector<std::string> lines;  // each begins a line of the check's ("{dir}" as above)
  std::string stop = "";           // the beginning of start-up's message; "": it runs on
  Startup startup = Startup::kAgrees;
};

// Replaces the mock section with one for the real driver. The first text must equal the section in
// baseConfig byte for byte. The brokers line comes last so that rows can insert further keys in
// front of it, ending their insertion with the two blanks and "brokers: [" they took away.
const Change kKafka{"kafka:\n  driver: mock\n  topic: events\n",
                    "kafka:\n  driver: kafka\n  topic: events\n  brokers: [\"127.0.0.1:1\"]\n"};

std::string withDir(std::string s, const std::string& dir) {
  // The 5 is the length of "{dir}". The search starts over after each replacement and ends once no
  // marker is left, which relies on the directory's path not containing the marker. With /tmp/d as
  // the directory, "{dir}/none.avsc" becomes "/tmp/d/none.avsc".
  for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir);
  return s;
}

// Start-up's message has this in front when the refusal comes from making the producer. Refusals
// such as that of kafka.schema_id begin with the key instead, so their rows do not use it.
const std::string kProducerFailed = "kafka: creating a new producer failed: ";
// Used for the check's line and for start-up's message alike, so both must keep the same wording.
// A number follows bare, as in "got 2", and a word in quotes, as in "got \"leader\"".
const std::string kAcks = "must be -1 or all (all in-sync replicas), 1 (the leader) or 0 (no answer), got ";
// Put before "brokers: [" of kKafka.
const std::string kExactlyOnce = "delivery: exactly_once\n  transactional_id: relay-1\n  ";

TEST(CheckConfig, FindingsAndWhatStartUpMakesOfThem) {
  // The order of a row's lines says nothing about which error start-up meets first. With
  // concurrency 0 and batch_size -1 the check must report both, while `stop` names batch_size, the
  // one start-up ends on. A new row with several errors has to state that first one.
  const Row rows[] = {
      {{}, false, {"warning: kafka.driver: is mock"}},
      {{kKafka}, false, {}},
      // The counts of the replay are refused with or without a directory.
      {{{"subscriber_concurrency: 4", "subscriber_concurrency: 4.0"},
        {"  directory: {dir}/failover\n", ""},
        {"concurrency: 2\n", "concurrency: 0\n"}},
       true,
       {"warning: failover.directory: is not set", "error: failover.concurrency: must be at least 1 (is 0)"},
       "failover.concurrency must be at least 1, got 0"},
      {{{"  directory: {dir}/failover\n", ""}, {"batch_size: 100", "batch_size: 0"}},
       true,
       {"error: failover.batch_size: must be at least 1 (is 0): lines per replay batch"},
       "failover.batch_size must be at least 1, got 0"},
      {{{"  batch_size: 100\n", ""}},
       true,
       {"error: failover.batch_size: is not set; it must be at least 1: lines per replay batch"},
       "failover.batch_size must be at least 1, got 0"},
      {{{"concurrency: 2\n", "concurrency: 0\n"}, {"batch_size: 100", "batch_size: -1"}},
       true,
       {"error: failover.concurrency: must be at least 1 (is 0)",
        "error: failover.batch_size: must be at least 1 (is -1)"},
       "failover.batch_size must be at least 1, got -1"},
      {{{"subscriber_concurrency: 4", "subscriber_concurrency: 0"}},
       true,
       {"error: buffer.subscriber_concurrency: must be at least 1 (is 0)"},
       "buffer.subscriber_concurrency must be at least 1, got 0"},
      {{{"subscriber_concurrency: 4", "subscriber_concurrency: 4.5"}},
       true,
       {"error: buffer.subscriber_concurrency: must be an integer"},
       "buffer.subscriber_concurrency must be an integer, got \"4.5\""},
      {{{"filepath: {dir}/buffer", "filepath: ''"}},
       true,
       {"error: buffer.filepath: must name the buffer's directory"},
       "buffer.filepath is empty: the buffer needs a directory"},
      {{{"kafka:\n  driver: mock\n  topic: events\n", "kafka:\n  driver: kafka\n"}},
       true,
       {"error: kafka.topic: must name the topic", "error: kafka.brokers: no Kafka brokers listed"},
       kProducerFailed + "kafka.topic is empty: records need a topic"},
      {{kKafka, {"topic: events", "topic: 'my events'"}},
       true,
       {"error: kafka.topic: \"my events\" is not a Kafka topic name"},
       kProducerFailed + "kafka.topic must be a Kafka topic name (letters, digits, '.', '_', '-'; at most 249), "
                         "got \"my events\""},
      {{kKafka, {"brokers: [", "client: {linger.ms: 'nope'}\n  brokers: ["}},
       true,
       {"error: kafka.client: "},
       kProducerFailed},
      {{kKafka, {"brokers: [", "acks: 1\n  brokers: ["}},
       false,
       {"warning: kafka.acks: is 1: a broker that fails may lose events already answered 200"}},
      {{kKafka, {"brokers: [", "acks: 2\n  brokers: ["}},
       true,
       {"error: kafka.acks: " + kAcks + "2"},
       kProducerFailed + "kafka.acks: " + kAcks + "2"},
      {{kKafka, {"brokers: [", "acks: leader\n  brokers: ["}},
       true,
       {"error: kafka.acks: " + kAcks + "\"leader\""},
       kProducerFailed + "kafka.acks: " + kAcks + "\"leader\""},
      {{{"filepath: {dir}/buffer", "filepath: {dir}/plain/buffer"}},
       true,
       {"error: buffer.filepath: "},
       "",
       Startup::kOpening},
      {{{"schema_file: " KESTREL_EVENT_SCHEMA, "schema_file: {dir}/none.avsc"}},
       true,
       {"error: buffer.schema_file: {dir}/none.avsc: no such file or directory"},
       "",
       Startup::kOpening},
      {{{"log_level: debug", "log_level: debug\n  log_target: file\n  log_file: ''"}},
       true,
       {"error: general.log_file: must name the log file when general.log_target is file"},
       "",
       Startup::kOpening},
      {{kKafka, {"brokers: [", "value_format: registry\n  key_field: zz\n  headers: {source: 1, '': x}\n  brokers: ["}},
       true,
       {"error: kafka.schema_id: must be the schema's registry id", "error: kafka.headers: "},
       "kafka.schema_id: must be the schema's registry id (an integer) when kafka.value_format is registry"},
      {{kKafka, {"brokers: [", "value_format: registry\n  schema_id: 4294967296\n  brokers: ["}},
       true,
       {"error: kafka.schema_id: 4294967296 is outside 0 to 2147483647"},
       "kafka.schema_id: 4294967296 is outside 0 to 2147483647"},
      {{kKafka, {"brokers: [", "value_format: protobuf\n  key_field: zz\n  brokers: ["}},
       true,
       {"error: kafka.value_format: \"protobuf\" is not avro or registry"},
       "kafka.value_format: \"protobuf\" is not avro or registry"},
      // The key field is the schema's: start-up finds it missing once it
      // has read the schema file.
      {{kKafka, {"brokers: [", "key_field: zz\n  headers: {source: kestrel}\n  brokers: ["}},
       true,
       {"error: kafka.key_field: the schema's record has no field \"zz\""},
       "",
       Startup::kOpening},
      {{kKafka,
        {"brokers: [",
         "value_format: registry\n  schema_id: 7\n  key_field: ab\n"
         "  headers: {source: kestrel}\n  brokers: ["}},
       false,
       {}},
      {{kKafka, {"brokers: [", "delivery: twice\n  brokers: ["}},
       true,
       {"error: kafka.delivery: \"twice\" is not at_least_once or exactly_once"},
       "kafka.delivery: \"twice\" is not at_least_once or exactly_once"},
      {{kKafka, {"brokers: [", "delivery: exactly_once\n  brokers: ["}},
       true,
       {"error: kafka.transactional_id: must be set under kafka.delivery exactly_once"},
       "kafka.transactional_id: must be set under kafka.delivery exactly_once"},
      {{kKafka, {"brokers: [", "delivery: exactly_once\n  transactional_id: ''\n  progress_topic: a/b\n  brokers: ["}},
       true,
       {"error: kafka.transactional_id: must be set", "error: kafka.progress_topic: \"a/b\" is not a Kafka topic name"},
       "kafka.transactional_id: must be set under kafka.delivery exactly_once"},
      {{kKafka, {"brokers: [", kExactlyOnce + "progress_topic: events\n  brokers: ["}},
       true,
       {"error: kafka.progress_topic: must not be kafka.topic"},
       "kafka.progress_topic: must not be kafka.topic"},
      {{kKafka, {"brokers: [", kExactlyOnce + "transaction_interval: 50\n  transaction_max_records: 0\n  brokers: ["}},
       true,
       {"error: kafka.transaction_interval: must be a span of at least 1ms, written with its unit (100ms, 1s), not "
        "\"50\"",
        "error: kafka.transaction_max_records: must be at least 1 (is 0)"},
       "kafka.transaction_interval: must be a span of at least 1ms"},
      {{kKafka, {"brokers: [", kExactlyOnce + "transaction_max_records: many\n  brokers: ["}},
       true,
       {"error: kafka.transaction_max_records: must be an integer"},
       "kafka.transaction_max_records must be an integer, got \"many\""},
      {{kKafka, {"brokers: [", kExactlyOnce + "acks: 1\n  brokers: ["}},
       true,
       {"error: kafka.acks: must be -1 or all under kafka.delivery exactly_once"},
       "kafka.acks: must be -1 or all under kafka.delivery exactly_once"},
      {{kKafka,
        {"brokers: [", kExactlyOnce + "progress_topic: relay.progress\n  transaction_interval: 250ms\n"
                                      "  transaction_max_records: 500\n  acks: all\n  brokers: ["}},
       false,
       {}},
      // The mock takes transactions as it takes records: no id is needed.
      {{{"driver: mock", "driver: mock\n  delivery: exactly_once"}}, false, {"warning: kafka.driver: is mock"}},
      {{{"driver: mock", "driver: mock\n  delivery: exactly_once\n  transaction_interval: 0s"}},
       true,
       {"error: kafka.transaction_interval: must be a span of at least 1ms"},
       "kafka.transaction_interval: must be a span of at least 1ms"},
      {{kKafka, {"brokers: [", "transactional_id: relay-1\n  brokers: ["}},
       false,
       {"warning: kafka.transactional_id: is set while kafka.delivery is at_least_once: nothing reads it"}},
      {{{"bind_address: 127.0.0.1", "bind_address: '::1'"}},
       true,
       {"error: general.bind_address: an IPv6 address needs brackets"},
       "general.bind_address must be an IPv6 address in brackets, for instance [::1], got \"::1\""},
      {{{"host: 127.0.0.1", "host: '::1'"}, {"port: 15567", "port: 0"}},
       true,
       {"error: metrics.host: an IPv6 address needs brackets", "error: metrics.port: must be a port number"},
       "metrics.host must be an IPv6 address in brackets, for instance [::1], got \"::1\""},
      {{{"bind_port: 15566", "bind_port: http"}},
       true,
       {"error: general.bind_port: must be a port number from 1 to 65535 (is \"http\")"},
       "general.bind_port must be a port number from 1 to 65535, got \"http\""},
      {{{"bind_port: 15566", "bind_port: ''"}, {"port: 15567", "port: 70000"}},
       true,
       {"error: general.bind_port: must be a port number from 1 to 65535 (is \"\")",
        "error: metrics.port: must be a port number from 1 to 65535 (is \"70000\")"},
       "general.bind_port must be a port number from 1 to 65535, got \"\""},
      {{{"log_level: debug", "log_level: Debug\n  event_age_warning: 10 h"}},
       true,
       {"warning: general.log_level: \"Debug\" is not error, warning, info or debug: it acts as info",
        "error: general.event_age_warning: must be a positive span"},
       "general.event_age_warning must be a positive span such as 10h or 90m (a blank between number and unit reads "
       "as 0), got \"10 h\""},
      {{{"batch_size: 100", "batch_size: 100\n  permit_errors: yes\n  batch_sise: 3"},
        {"  items_soft_limit: 1000000\n", ""}},
       false,
       {"warning: failover.permit_errors: is not true or false; it reads as false",
        "warning: failover.batch_sise: is not a key the service reads",
        "warning: buffer.items_soft_limit: is not set"}},
      {{{"items_soft_limit: 1000000", "items_soft_limit: -1"}},
       true,
       {"error: buffer.items_soft_limit: must not be negative"},
       "buffer.items_soft_limit must be 0 or more, got -1"},
      {{{"items_soft_limit: 1000000", "items_soft_limit: lots"}},
       true,
       {"error: buffer.items_soft_limit: must be an integer"},
       "buffer.items_soft_limit must be an integer, got \"lots\""},
      {{{"batch_size: 100", "batch_size: 100\n  error_threshold: -1"}},
       true,
       {"error: failover.error_threshold: must not be negative"},
       "failover.error_threshold must be 0 or more, got -1"},
      {{{"log_level: debug", "log_level: debug\n  read_timeout: 30"}},
       true,
       {"error: general: general.read_timeout"},
       "general.read_timeout must be a span of at least 1ms"},
      {{{"unready_grace: 0s", "unready_grace: 5"}},
       true,
       {"error: general: general.unready_grace must be a span of 0s or more, written with its unit (5s, 0s), not \"5\""},
       "general.unready_grace must be a span of 0s or more, written with its unit (5s, 0s), not \"5\""},
      {{{"port: 15567", "port: 15566"}},
       true,
       {"error: metrics.port: the metrics listener and the main listener cannot share one address"},
       "metrics.port must not be the main listener's port on the same host, got \"15566\""},
      {{{"log_level: debug", "log_level: debug\n  max_connections: 0\n  max_batch_events: -1\n  debug_routes: yes"}},
       true,
       {"error: general: general.max_connections must be a positive number of connections, not \"0\"",
        "error: general: general.max_batch_events must be a positive number of events, not \"-1\"",
        "warning: general.debug_routes: is not true or false; it reads as false"},
       "general.max_connections must be a positive number of connections, not \"0\""},
      {{{"subscriber_concurrency: 4", "subscriber_concurrency: 4\n  sync: fsync"}},
       true,
       {"error: buffer: buffer.sync must be none, interval or always, not \"fsync\""},
       "buffer.sync must be none, interval or always, not \"fsync\""},
      {{{"subscriber_concurrency: 4", "subscriber_concurrency: 4\n  sync: interval\n  sync_interval: 1000"}},
       true,
       {"error: buffer: buffer.sync_interval must be a span of at least 1ms"},
       "buffer.sync_interval must be a span of at least 1ms"},
      {{{"subscriber_concurrency: 4", "subscriber_concurrency: 4\n  sync_interval: 200ms"}},
       false,
       {"warning: buffer.sync_interval: is set while buffer.sync is none"}},
      {{{"bind_address: 127.0.0.1", "bind_address: ''"}},
       false,
       {"warning: general.debug_routes: is true and the main listener binds beyond loopback (general.bind_address \"\")"}},
      {{{"port: 15567\n", "port: 15567\n  collectors: 5\n"}},
       true,
       {"error: metrics.collectors: must be a list of collector definitions"},
       "metrics.collectors must be a list, not int"},
      {{{"port: 15567\n",
         "port: 15567\n  collectors:\n    - {name: a, type: counter, help: x}\n"
         "    - {name: a, type: counter, help: y}\n    - {name: h, type: histogram, help: x}\n"}},
       true,
       {"error: metrics.collectors: micro_service_a is defined twice with another help text, type or labels",
        "warning: metrics.collectors: invalid type: histogram for h: the entry is skipped",
        "warning: metrics.collectors: has no entry requests_counter: that metric is not exposed"},
       "duplicate metrics collector registration attempted: micro_service_a is already registered"},
      {{{"port: 15567\n", "port: 15567\n  namespace: 'bad-prefix'\n"}},
       true,
       {"error: metrics.namespace: \"bad-prefix\" is not a valid metric name prefix"},
       "cannot register metric bad-prefix_running_tasks"},
      {{{"port: 15567\n", "port: ''\n"}}, false, {"warning: metrics.port: is not set"}},
      {{{"general:\n  bind_address: 127.0.0.1\n  bind_port: 15566\n  log_level: debug\n  unready_grace: 0s\n",
         "general: 5\n"}},
       true,
       {"error: general: must be a mapping of keys; its keys all read as unset",
        "error: general.bind_port: must be a port number from 1 to 65535 (is \"\")"},
       // What the readers refuse comes first, as start-up always met it.
       "general.bind_port must be a port number from 1 to 65535, got \"\""},
      {{{"metrics:\n  host: 127.0.0.1\n  port: 15567\n", "metrics: [a]\n"}},
       true,
       {"error: metrics: must be a mapping of keys; its keys all read as unset"},
       "metrics.collectors must be a list, not null"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    // Rows have no names, so the index, counted from 0, is what identifies a failing one. The
    // trace is attached to every failure until the end of this iteration.
    SCOPED_TRACE("row " + std::to_string(i));
    // A new directory for each row keeps files made for one from influencing the next.
    TempDir dir;
    // The buffer's directory is deliberately not made here, because the last expectation of the
    // loop tests that it is still absent.
    fs::create_directories(dir.Path() + "/failover");
    // One row sets buffer.filepath to {dir}/plain/buffer. With a plain file as its parent, no
    // directory can be created there, which gives the probe a path that cannot be used.
    std::ofstream{dir.Path() + "/plain"}.close();  // a file, not a directory
    std::string yaml = baseConfig(dir.Path());
    for (const Change& c : row.changes) {
      const std::string from = withDir(c.from, dir.Path());
      const size_t at = yaml.find(from);
      // An edit that no longer matches baseConfig has to fail loudly, or the row would test
      // something else than it says. Being an ASSERT, it ends the whole test, and the rows after
      // it do not run.
      ASSERT_NE(at, std::string::npos) << from;
      // The length is that of the expanded text. For "filepath: {dir}/buffer" the unexpanded
      // length would generally differ from what stands in the YAML and would cut the path at the
      // wrong place.
      yaml.replace(at, from.size(), withDir(c.to, dir.Path()));
    }
    const config::Settings loaded = FromYaml(yaml);

    const std::vector<settings::Finding> findings = CheckConfig(loaded);
    const std::vector<std::string> lines = Lines(findings);
    bool error = false;
    // The same rule as ReportCheck's exit status: a single error decides, and warnings alone leave
    // it false.
    for (const settings::Finding& f : findings) error |= f.severity == settings::Finding::Severity::kError;
    EXPECT_EQ(error, row.error) << ::testing::PrintToString(lines);
    for (const std::string& want : row.lines) {
      const std::string prefix = withDir(want, dir.Path());
      bool found = false;
      // rfind with position 0 can match only at the start of the line, so this is a prefix test.
      // It lets a row give "error: kafka.client: " and leave the rest of the message, which is the
      // Kafka library's wording, open.
      for (const std::string& line : lines) found |= line.rfind(prefix, 0) == 0;
      EXPECT_TRUE(found) << prefix << " not in " << ::testing::PrintToString(lines);
    }

    // Start-up's readers, on the same text.
    const settings::Service read = settings::Read(loaded);
    // Null when none of the findings would stop start-up, which the lines below rely on.
    const settings::Finding* stop = settings::FirstStop(read.findings);
    // A finding carries two wordings. For a concurrency of 0 the check's text reads "must be at
    // least 1 (is 0)", while the startup text reads "failover.concurrency must be at least 1, got
    // 0".
    const std::string stopped = stop ? stop->startup : "";
    // The empty case needs an exact comparison, because an empty prefix matches any message and
    // the other branch would pass whatever start-up said.
    if (row.stop.empty()) {
      EXPECT_EQ(stopped, "");
    } else {
      EXPECT_EQ(stopped.rfind(row.stop, 0), 0u) << stopped;
    }
    if (row.startup == Startup::kAgrees) {
      // Tests both directions: an error that start-up would ignore fails here, and so does a
      // refusal that the check reported as a mere warning or not at all.
      EXPECT_EQ(stop != nullptr, row.error) << "start-up and the check disagree";
    } else {
      // With `stop` empty, the comparison above has already shown that the readers pass. What
      // remains is that the check does see the problem, through its probes.
      EXPECT_TRUE(row.error) << "a row whose opening fails has an error";
    }
    // Checking must leave the file system as it was as far as the buffer is concerned, since a
    // service manager may run it before the service has ever started.
    EXPECT_FALSE(fs::exists(dir.Path() + "/buffer")) << "the check made the buffer";
  }
}

// librdkafka quotes a property's value in its message; the check never
// shows a secret's, nor does start-up's message.
TEST(CheckConfig, SecretsOfTheKafkaClientAreNotShown) {
  TempDir dir;
  std::string yaml = baseConfig(dir.Path());
  // The added lines continue the kafka mapping, because kKafka.to ends with a newline and client
  // is indented like its siblings. A word is no valid linger.ms, so the client's configuration is
  // refused and a message is produced. Giving the password the same value means that a leak of
  // either would be found by one search.
  yaml.replace(yaml.find(kKafka.from), kKafka.from.size(),
               kKafka.to + "  client:\n    sasl.password: hunter2-secret\n    linger.ms: hunter2-secret\n");
  const config::Settings loaded = FromYaml(yaml);
  const std::vector<settings::Finding> findings = CheckConfig(loaded);
  // Guards against an empty success: without a finding for kafka.client, the searches below would
  // pass with nothing to search.
  bool clientError = false;
  for (const settings::Finding& f : findings) {
    clientError |= f.key == "kafka.client";
    // Looks for the first part of the value only, so a message that quotes it cut short after
    // "hunter2" is caught as well.
    EXPECT_EQ(f.text.find("hunter2"), std::string::npos) << f.text;
    // The startup wording is a separate string and can quote the value even when the check's text
    // does not.
    EXPECT_EQ(f.startup.find("hunter2"), std::string::npos) << f.startup;
  }
  EXPECT_TRUE(clientError);
}

}  // namespace
}  // namespace kestrel::kestreld
