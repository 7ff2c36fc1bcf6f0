// kafka-peer: a Kafka cluster on loopback for tests and local runs, built on
// librdkafka's mock cluster. Any Kafka client (kcat, kestreld) can produce to
// and consume from it.
//
// Usage:
//   kafka-peer [-brokers N] [-topic NAME]... [-partitions P] [-exit-on-eof]
//
//   -brokers N      brokers to start, ids 1..N (default 1)
//   -topic NAME     create this topic at start (repeatable); other topics are
//                   created on their first produce
//   -partitions P   partitions of every -topic (default 1)
//   -exit-on-eof    exit when standard input ends (default: keep running)
//
// Output: the first line is the bootstrap list ("127.0.0.1:p1,127.0.0.1:p2"),
// the second "ready". After that each command line gets exactly one answer
// line, "ok" or "error: <reason>".
//
// Commands on standard input (blank lines ignored):
//   down <broker-id>                    the broker refuses connections
//   up <broker-id>                      the broker accepts connections again
//   rtt <broker-id> <ms>                delay every answer of the broker
//   error <api-key> <error-code> [count]
//                                       the next <count> (default 1) requests
//                                       of that API (0 or "produce" for
//                                       Produce, 3 or "metadata") fail with
//                                       the Kafka error code (e.g. 6
//                                       NOT_LEADER_FOR_PARTITION, -195
//                                       transport: the broker disconnects)
//   clear <api-key>                     drop the pending errors of that API
//   topic <name> [partitions]           create a topic
//   leader <topic> <partition> <id>     move a partition's leadership
//
// The peer exits with status 0 on SIGTERM or SIGINT (and on end of input with
// -exit-on-eof), 2 on a bad command line.
//
// Limits of the mock cluster in this librdkafka version: ports are always
// ephemeral (binding a port in use aborts the mock, so no port option is
// offered); each partition keeps only a few MB of records, older ones are
// dropped (count deliveries by offsets in large runs); a broker that is down
// refuses connections, and clients only notice its return at their next
// reconnect attempt; nothing is persisted.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::tools {
namespace {

struct KafkaDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
struct MockDeleter {
  void operator()(rd_kafka_mock_cluster_t* mc) const { rd_kafka_mock_cluster_destroy(mc); }
};

struct Options {
  int brokers = 1;
  int partitions = 1;
  std::vector<std::string> topics;
  bool exitOnEof = false;
};

template <typename T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (a == "-exit-on-eof") {
      o.exitOnEof = true;
    } else if (a == "-brokers" || a == "-partitions") {
      auto v = next();
      auto n = v ? parseNumber<int>(*v) : std::nullopt;
      if (!n || *n < 1) return std::nullopt;
      (a == "-brokers" ? o.brokers : o.partitions) = *n;
    } else if (a == "-topic") {
      auto v = next();
      if (!v || v->empty()) return std::nullopt;
      o.topics.emplace_back(*v);
    } else {
      return std::nullopt;
    }
  }
  return o;
}

std::optional<int16_t> apiKey(std::string_view s) {
  if (s == "produce") return 0;
  if (s == "fetch") return 1;
  if (s == "metadata") return 3;
  return parseNumber<int16_t>(s);
}

std::string errText(rd_kafka_resp_err_t err) { return err ? std::string("error: ") + rd_kafka_err2str(err) : "ok"; }

// Runs one command line and returns its answer.
std::string runCommand(rd_kafka_mock_cluster_t* mc, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  const std::string& cmd = w[0];
  auto arg = [&](size_t i) { return i < w.size() ? std::string_view(w[i]) : std::string_view(); };

  if ((cmd == "down" || cmd == "up") && w.size() == 2) {
    auto id = parseNumber<int32_t>(arg(1));
    if (!id) return "error: bad broker id";
    return errText(cmd == "down" ? rd_kafka_mock_broker_set_down(mc, *id) : rd_kafka_mock_broker_set_up(mc, *id));
  }
  if (cmd == "rtt" && w.size() == 3) {
    auto id = parseNumber<int32_t>(arg(1));
    auto ms = parseNumber<int>(arg(2));
    if (!id || !ms || *ms < 0) return "error: usage: rtt <broker-id> <ms>";
    return errText(rd_kafka_mock_broker_set_rtt(mc, *id, *ms));
  }
  if (cmd == "error" && (w.size() == 3 || w.size() == 4)) {
    auto key = apiKey(arg(1));
    auto code = parseNumber<int>(arg(2));
    auto count = w.size() == 4 ? parseNumber<int>(arg(3)) : std::optional<int>(1);
    if (!key || !code || !count || *count < 1 || *count > 100000) {
      return "error: usage: error <api-key> <error-code> [count]";
    }
    std::vector<rd_kafka_resp_err_t> errs(static_cast<size_t>(*count), static_cast<rd_kafka_resp_err_t>(*code));
    rd_kafka_mock_push_request_errors_array(mc, *key, errs.size(), errs.data());
    return "ok";
  }
  if (cmd == "clear" && w.size() == 2) {
    auto key = apiKey(arg(1));
    if (!key) return "error: bad api key";
    rd_kafka_mock_clear_request_errors(mc, *key);
    return "ok";
  }
  if (cmd == "topic" && (w.size() == 2 || w.size() == 3)) {
    auto partitions = w.size() == 3 ? parseNumber<int>(arg(2)) : std::optional<int>(1);
    if (!partitions || *partitions < 1) return "error: bad partition count";
    return errText(rd_kafka_mock_topic_create(mc, w[1].c_str(), *partitions, 1));
  }
  if (cmd == "leader" && w.size() == 4) {
    auto part = parseNumber<int32_t>(arg(2));
    auto id = parseNumber<int32_t>(arg(3));
    if (!part || !id) return "error: usage: leader <topic> <partition> <broker-id>";
    return errText(rd_kafka_mock_partition_set_leader(mc, w[1].c_str(), *part, *id));
  }
  return "error: unknown command or wrong arguments: " + cmd;
}

void writeLine(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  std::optional<Options> opts = parseArgs(argc, argv);
  if (!opts) {
    std::fputs("usage: kafka-peer [-brokers N] [-topic NAME]... [-partitions P] [-exit-on-eof]\n", stderr);
    return 2;
  }

  // Blocked before librdkafka starts its threads, so that they inherit the
  // mask and the signals reach only the signalfd below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int sigfd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (sigfd < 0) {
    std::perror("kafka-peer: signalfd");
    return 1;
  }

  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "3", errstr, sizeof errstr);
  std::unique_ptr<rd_kafka_t, KafkaDeleter> rk(rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr));
  if (!rk) {
    std::fprintf(stderr, "kafka-peer: %s\n", errstr);
    return 1;
  }
  std::unique_ptr<rd_kafka_mock_cluster_t, MockDeleter> mc(rd_kafka_mock_cluster_new(rk.get(), opts->brokers));
  if (!mc) {
    std::fputs("kafka-peer: cannot start the mock cluster\n", stderr);
    return 1;
  }
  for (const std::string& t : opts->topics) {
    if (rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(mc.get(), t.c_str(), opts->partitions, 1)) {
      std::fprintf(stderr, "kafka-peer: topic %s: %s\n", t.c_str(), rd_kafka_err2str(err));
      return 1;
    }
  }

  writeLine(rd_kafka_mock_cluster_bootstraps(mc.get()));
  writeLine("ready");

  std::string pending;
  bool inputOpen = true;
  for (;;) {
    pollfd fds[2] = {{sigfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int n = poll(fds, inputOpen ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("kafka-peer: poll");
      return 1;
    }
    if (fds[0].revents) return 0;
    if (!inputOpen || !fds[1].revents) continue;
    char buf[4096];
    ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (opts->exitOnEof) return 0;
      inputOpen = false;
      continue;
    }
    pending.append(buf, static_cast<size_t>(got));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      writeLine(runCommand(mc.get(), line));
    }
  }
}

}  // namespace
}  // namespace kestrel::tools

int main(int argc, char** argv) { return kestrel::tools::run(argc, argv); }
