// kestreld: relays web events pushed over HTTP into Kafka through a
// persistent buffer.
//
// main builds every component once, in a fixed order, wires them together,
// serves the main listener and runs the orderly shutdown. Any start-up
// failure ends the process with status 2 and the message on standard error;
// so does an orderly stop forced by a fatal error of the Kafka producer.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/kestreld/buffer_gauges.h"
#include "cmd/kestreld/checkconfig.h"
#include "cmd/kestreld/connection_metrics.h"
#include "cmd/kestreld/flags.h"
#include "cmd/kestreld/reject_metrics.h"
#include "cmd/kestreld/settings/service.h"
#include "cmd/kestreld/shutdown.h"
#include "cmd/kestreld/signals.h"
#include "internal/avro/converter.h"
#include "internal/buffer/pagebuffer/pagebuffer.h"
#include "internal/coord/coord.h"
#include "internal/debug/pprof.h"
#include "internal/dispatcher/dispatcher.h"
#include "internal/dispatcher/transactor.h"
#include "internal/failover/tasks.h"
#include "internal/metrics/handles.h"
#include "internal/notify/notify.h"
#include "internal/producer/kafka/producer.h"
#include "internal/producer/mock/producer.h"
#include "internal/producer/setaside.h"
#include "internal/producer/transactional.h"
#include "internal/record/shape.h"
#include "internal/rejected/store.h"
#include "internal/sender/logging_middleware.h"
#include "internal/sender/metrics_middleware.h"
#include "internal/sender/sender.h"
#include "internal/service/readiness.h"
#include "internal/service/service.h"
#include "kit/httpserver/server.h"
#include "kit/logger/logger.h"
#include "kit/metrics/metrix.h"
#include "kit/sys/errnotext.h"
#include "kit/sys/fatal.h"
#include "kit/sys/path.h"
#include "kit/sys/stderrline.h"

namespace kestrel::kestreld {
namespace {

// The value, or a start-up stop with the error's text.
template <typename T>
T orExit(Result<T> made) {
  if (!made) sys::ExitFatal(made.error().Text());
  return std::move(made).value();
}

// The whole schema file; a read failure stops the process with an error
// that names the path.
std::string loadSchema(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) sys::ExitFatal("open " + path + ": " + sys::ErrnoText(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) sys::ExitFatal("read " + path + ": " + sys::ErrnoText(errno));
  return std::move(text).str();
}

// The producer's fatal error (it can send nothing any more): logged, then
// the orderly stop, as for SIGTERM, so that nothing more is sent and every
// unsettled item stays in the buffer for the next start. (Before the signal
// handlers are in, early in the start, the signal ends the process at once;
// nothing was served then.)
// Such a stop is a failure, not a request: the process ends with status 2
// after it (kProducerFailedStatus), so that a service manager that restarts
// failed services (the unit's Restart=on-failure) starts it again, with a
// new producer that sends what the buffer kept.
std::atomic<bool> producerFailed{false};
constexpr int kProducerFailedStatus = 2;

void stopOnFatal(const logger::Logger& log, const Error& err) {
  producerFailed.store(true);
  if (Error logErr = log.LogError({"msg", "stopping: the Kafka producer can send no more", "error", err})) {
    sys::ExitOnFatal(logErr);
  }
  ::kill(::getpid(), SIGTERM);
}

std::unique_ptr<producer::KafkaProducer> createProducer(const settings::Kafka& kafkaSettings, const logger::Logger& log,
                                                        const metrics::ProducerMetrics& producerMetrics) {
  if (kafkaSettings.mockDriver) {
    (void)log.LogInfo({"msg", "creating new mock streamer"});
    return orExit(mock::Producer::New("mockTopic"));
  }
  (void)log.LogInfo({"msg", "creating new kafka streamer"});
  // An acks that may lose acknowledged events is allowed, and said.
  if (kafkaSettings.acksWarning) (void)log.LogWarn({"msg", *kafkaSettings.acksWarning});
  return orExit(kafka::Producer::New(kafkaSettings.producer, kafkaSettings.topic, producerMetrics, log,
                                     [log](const Error& err) { stopOnFatal(log, err); }));
}

void writeStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  // A write to a pipe whose reader has gone (the log's, above all) comes
  // back as EPIPE, so that a log that cannot be written takes the fatal
  // exit; the default action would end the process by a signal that a
  // service manager counts as a clean stop. Sockets are written with
  // MSG_NOSIGNAL anyway.
  std::signal(SIGPIPE, SIG_IGN);

  // Command line.
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string program = argc > 0 ? argv[0] : "kestreld";
  ParseOutcome parsed = ParseFlags(args, program);
  if (parsed.kind != ParseOutcome::Kind::kRun) {
    std::fputs(parsed.text.c_str(), stderr);
    return parsed.kind == ParseOutcome::Kind::kHelp ? 0 : 2;
  }
  if (parsed.flags.version) {
    std::fputs("version information\n", stderr);
    return 0;
  }

  // Configuration: every section read at once.
  const config::Settings loaded = orExit(settings::Load(parsed.flags.cfg, kDefaultConfigPath));
  if (parsed.flags.checkConfig) return ReportCheck(CheckConfig(loaded), parsed.flags.cfg);
  const settings::Service cfg = settings::Read(loaded);

  // Logger: made first, as it always was (a log file that cannot be opened
  // is the failure start-up meets first); then the first value start-up
  // refuses stops it.
  Result<logger::Logger> logResult = logger::Logger::New(cfg.general.log);
  if (!logResult) sys::ExitFatal("Couldn't create the logger. Err:" + logResult.error().Text());
  const logger::Logger log = std::move(logResult).value();
  if (const settings::Finding* refused = settings::FirstStop(cfg.findings)) sys::ExitFatal(refused->startup);

  // Metrics: the registry starts its own listener and sampler. The probes
  // answer on both listeners ("/ready" says "starting" until the components
  // are wired), and so do the diagnostic routes, unless the operator turned
  // them off.
  const bool debugRoutes = cfg.general.debugRoutes;
  service::Readiness readiness;
  const metrics::Metrix metrix = orExit(metrics::Metrix::New(
      cfg.metrics, metrics::StdoutLineLogger(), [debugRoutes, &readiness](httpserver::Router& router) {
        router.Handle("/health", service::MakeHealthHandler());
        router.Handle("/ready", service::MakeReadyHandler(readiness));
        if (debugRoutes) debug::RegisterPprof(router);
      }));
  // Each component's handles of the metrics it updates, built once here: a
  // metric the configuration's list lacks counts into nothing.
  const metrics::BufferMetrics bufferMetrics = metrics::BufferMetrics::From(metrix);
  const metrics::ProducerMetrics producerMetrics = metrics::ProducerMetrics::From(metrix);
  const metrics::SenderMetrics senderMetrics = metrics::SenderMetrics::From(metrix);
  const metrics::RequestMetrics requestMetrics = metrics::RequestMetrics::From(metrix);
  const metrics::FailoverMetrics failoverMetrics = metrics::FailoverMetrics::From(metrix);
  const metrics::PushMetrics pushMetrics = metrics::PushMetrics::From(metrix);

  // The buffer, with its sync policy.
  const std::unique_ptr<buffer::Buffer> buffer =
      orExit(pagebuffer::PageBuffer::New(cfg.buffer.path, bufferMetrics, log, cfg.buffer.sync));
  ExposeBufferGauges(*buffer, cfg.buffer.itemsSoftLimit);

  // The schema and its converter.
  const std::string schemaText = loadSchema(cfg.buffer.schemaFile);
  const avro::Converter converter = orExit(avro::Converter::New(schemaText));
  // What a send makes of a buffered datum: its framing and the record key.
  const record::Shape shape = orExit(settings::MakeShape(cfg.kafka.shape, schemaText));
  // The records Kafka refuses for good (too large, invalid, against a
  // policy) go to the rejected-records store beside the buffer, once kept
  // durably; counted and noted by the set-aside, shared by the dispatcher
  // and the failover replay.
  const std::unique_ptr<rejected::Store> rejectedStore = orExit(rejected::Store::New(
      rejected::Options{.dir = sys::JoinPath(cfg.buffer.path, "rejected"), .codec = &converter.CompiledCodec()}));
  producer::SetAside setAside(
      [store = rejectedStore.get()](std::string_view item, std::string_view reason, std::string_view detail) {
        return store->Keep(item, reason, detail);
      },
      log);
  ExposeRejectedRecords(setAside);

  // The producer.
  std::unique_ptr<producer::KafkaProducer> kafkaProducer = createProducer(cfg.kafka, log, producerMetrics);

  // The send pipeline: metrics around debug logging around the sender,
  // which encodes with the encoder (also the batches' encoding step).
  const sender::Encoder encoder(converter, log);
  const sender::Sender innerSender = orExit(sender::Sender::New(encoder, *buffer, senderMetrics));
  const sender::LoggingMiddleware loggingSender(log, innerSender);
  const std::unique_ptr<sender::BufferSender> instrumented =
      sender::NewMetricsMiddleware(requestMetrics, loggingSender);

  // The start record.
  const int64_t startSize = buffer->Size();
  (void)log.LogInfo({"msg", "Init queue. " + std::to_string(startSize) + " items found."});

  // What drains the buffer into Kafka subscribes: the dispatcher, with one
  // slot per Kafka send in flight, or under exactly-once delivery the
  // transactor, over the producer's transactions.
  const std::shared_ptr<metrics::AtomicHistogram> deliveryLatency = ExposeDeliveryLatency();
  std::unique_ptr<dispatcher::Drain> drain;
  if (cfg.kafka.delivery == settings::Delivery::kExactlyOnce) {
    auto* transactional = dynamic_cast<producer::Transactional*>(kafkaProducer.get());
    if (transactional == nullptr) {
      sys::ExitFatal("exactly-once delivery needs a Kafka producer with transactions, and this one has none");
    }
    drain = orExit(dispatcher::Transactor::New(dispatcher::TransactorDeps{
        .producer = *kafkaProducer,
        .transactional = *transactional,
        .log = log,
        .buffer = *buffer,
        .shape = shape,
        .metrics = metrics::TransactionMetrics::From(metrix),
        .deliveryLatency = deliveryLatency.get(),
        .setAside = &setAside,
        .options = cfg.kafka.transactions,
    }));
  } else {
    drain = orExit(dispatcher::Dispatcher::New(dispatcher::DispatcherDeps{
        .slotCount = cfg.buffer.sendsInFlight,
        .producer = *kafkaProducer,
        .log = log,
        .buffer = *buffer,
        .shape = shape,
        .deliveryLatency = deliveryLatency.get(),
        .setAside = &setAside,
    }));
  }
  if (Error err = buffer->Subscribe(drain->Callback())) {
    sys::ExitFatal("Couldn't subscribe to queue. Err:" + err.Text());
  }

  // Coordination with the failover loop and the size watchdog.
  coord::OneShot stop;
  coord::Rendezvous monitorDone;
  coord::OneShot sizeLimitReached;
  // The failover monitor and the size watchdog, handed the start size.
  // They live until the process ends.
  const std::unique_ptr<failover::Tasks> failoverLoop = orExit(failover::Start(failover::Deps{
      .options = cfg.failover,
      .producer = *kafkaProducer,
      .startSize = startSize,
      .buffer = *buffer,
      .converter = converter,
      .log = log,
      .stop = stop,
      .monitorDone = monitorDone,
      .sizeLimitReached = sizeLimitReached,
      .metrics = failoverMetrics,
      .shape = shape,
      .setAside = &setAside,
  }));

  // The send endpoint over the outermost decorator.
  const service::SendEndpoint endpoint = service::MakeSendEndpoint(*instrumented, encoder);

  // The transport's error sink.
  const logger::Logger transportErrors =
      log.WithLeading({"level", "error"}).With({"system", "http.transport", "msg", "error occurred"});

  // The push transports, whose decompressed bodies have the listener's
  // body limit.
  httpserver::Options httpOptions = cfg.general.http;
  service::RejectCounts rejects;
  httpserver::Handler push =
      service::MakePushHandler(endpoint, *buffer, log, cfg.general.push, transportErrors, pushMetrics, rejects);
  httpserver::Handler pushBatch =
      service::MakeBatchHandler(endpoint, *buffer, log, cfg.general.push, transportErrors, pushMetrics, rejects);

  // Router, diagnostics and the main server.
  auto router = std::make_shared<httpserver::Router>();
  if (debugRoutes) debug::RegisterPprof(*router);
  const std::string& address = cfg.general.bindAddress;
  const std::string& port = cfg.general.bindPort;

  // The server's own error log: the requests it drops without an answer (a
  // handler that aborted, such as an append the buffer refused), with the
  // reason; at most one record per reason per 10 s, which says how many
  // requests it stands for.
  httpOptions.errorLog = [log](std::string_view note, uint64_t requests) {
    (void)log.LogError({"err", note, "requests", static_cast<int64_t>(requests)});
  };
  httpserver::Server server(address + ":" + port, router, httpOptions);
  ExposeConnectionMetrics(server.Connections());
  ExposeRejects(rejects, server.Connections());

  // The start line is written before the listener tries to bind.
  writeStdout("Server listen on: " + address + ":" + port + " \n");

  // The ingestion routes (the server reads the router only once serving).
  router->Handle("/push", std::move(push));
  router->Handle("/push/batch", std::move(pushBatch));
  router->Handle("/buffer", service::MakeBufferHandler(*buffer));
  router->Handle("/health", service::MakeHealthHandler());
  router->Handle("/ready", service::MakeReadyHandler(readiness));
  // Everything "/ready" reads is made: it reports on it from now on.
  readiness.Attach({*buffer, cfg.buffer.itemsSoftLimit, [&producer = *kafkaProducer] {
                      return service::KafkaStanding{producer.BrokersReachable(), producer.Refusing()};
                    }});

  // The stop's signal handlers go in before anything can report the service
  // ready: a SIGTERM right after READY=1 must start the orderly stop, not end
  // the process by the default action. One that comes earlier waits here.
  SignalQueue signals;

  // The listener task; its error record is written at every stop.
  std::atomic<bool> listenerEnded{false};
  std::thread listener([&server, &log, &listenerEnded] {
    ::pthread_setname_np(::pthread_self(), "http-listen");
    Error err = server.ListenAndServe();
    listenerEnded.store(true);
    (void)log.LogError({"err", err});
  });
  // READY=1 for the service manager once both listeners accept.
  notify::ReadyWhenListening({
      {"the main listener", [&server] { return server.Port(); }, [&listenerEnded] { return listenerEnded.load(); }},
      {"the metrics listener", [metrix] { return metrix.ExpositionPort(); },
       [metrix] { return metrix.ExpositionEnded(); }},
  });

  // Wait for the reason to stop and run the shutdown.
  ListenForSignals(ShutdownDeps{
      .server = server,
      .log = log,
      .signals = signals,
      .stop = stop,
      .monitorDone = monitorDone,
      .sizeLimitReached = sizeLimitReached,
      .dispatcher = *drain,
      .buffer = *buffer,
      .markUnready = [&readiness] { readiness.MarkStopping(); },
      .unreadyGrace = cfg.general.unreadyGrace,
  });

  // Wait for the listener task, then the final lines.
  listener.join();
  (void)log.LogInfo({"msg", std::to_string(buffer->Size()) + " items left in local queue."});
  writeStdout("Circular Buffer shutdown complete\n");
  // Nothing is closed: the buffer's pages are already in the page cache
  // through their shared mappings and stay on disk for the next start, and
  // the producer has no send open once the dispatcher is idle (a purged one
  // stays unsettled in the buffer).
  std::fflush(nullptr);
  if (producerFailed.load()) {
    sys::StderrLine("kestreld: stopped because the Kafka producer could send no more (see the log)");
    std::fflush(nullptr);
    std::_Exit(kProducerFailedStatus);
  }
  std::_Exit(0);
}

}  // namespace
}  // namespace kestrel::kestreld

int main(int argc, char** argv) {
  const int status = kestrel::kestreld::run(argc, argv);
  std::fflush(nullptr);
  // Tasks that live as long as the process (metrics, samplers) are still
  // running: end without running static destructors under their feet.
  std::_Exit(status);
}
