"""kestreld as a process: start line, routes, metrics listener, orderly stop,
log reopening and every start-up failure."""

import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import unittest

from harness import BINARY, SCHEMA, Kestreld, http, threads_of, wait_for


def broken_schema(k):
    """A schema file in k's directory that names a type Avro does not have."""
    path = os.path.join(k.path, "bad.avsc")
    with open(path, "w") as f:
        f.write('{"type": "record", "name": "E", "fields": [{"name": "aa", "type": "nope"}]}')
    return path


class Running(unittest.TestCase):
    def setUp(self):
        self.k = Kestreld()
        self.addCleanup(self.k.close)
        self.k.wait_listening()
        self.k.wait_listening(self.k.metrics_port)

    def test_start_line(self):
        self.assertIn(f"Server listen on: 127.0.0.1:{self.k.port} \n", self.k.stdout())

    def test_unknown_path_is_404_for_any_method(self):
        for method in ("GET", "POST", "DELETE"):
            status, ctype, body = http(method, self.k.url("/nope"), body=b"x" if method == "POST" else None)
            self.assertEqual((status, body), (404, b"404 page not found\n"), method)
            self.assertTrue(ctype.startswith("text/plain"), ctype)

    def test_diagnostic_routes(self):
        status, _, body = http("GET", self.k.url("/debug/pprof/cmdline"))
        self.assertEqual(status, 200)
        self.assertEqual(body.split(b"\0")[:3], [BINARY.encode(), b"-cfg", self.k.config.encode()])
        status, _, body = http("GET", self.k.url("/debug/pprof/symbol"))
        self.assertEqual((status, body), (200, b"num_symbols: 1\n"))
        status, _, body = http("GET", self.k.url("/debug/pprof/profile?seconds=1"), timeout=20)
        self.assertEqual(status, 200)
        self.assertGreater(len(body), 0)
        status, _, body = http("GET", self.k.url("/debug/pprof/trace?seconds=1"), timeout=20)
        self.assertEqual(status, 200)
        self.assertGreater(len(body), 0)

    def test_metrics_initial_values_and_format(self):
        status, ctype, body = http("GET", self.k.metrics_url())
        self.assertEqual(status, 200)
        self.assertTrue(ctype.startswith("text/plain; version=0.0.4"), ctype)
        text = body.decode()
        for line in ("micro_service_requests_counter 0",
                     "micro_service_requests_error_counter 0",
                     "micro_service_active_connections 0",
                     "micro_service_requests_duration_seconds_count 1",
                     "micro_service_requests_duration_seconds_sum 0",
                     "circular_buffer_append_delay_count 1",
                     "kafka_producer_produce_requests 0",
                     "monitoring_loop_failover_check_errors 0"):
            self.assertRegex(text, "(?m)^" + re.escape(line) + "$")
        # The first failover pass runs at start-up (over a missing directory).
        self.assertRegex(text, "(?m)^monitoring_loop_failover_checks [01]$")
        self.assertIn("process_resident_memory_bytes", text)
        # The running-tasks gauge appears after its first sample, one second in.
        wait_for(lambda: "micro_service_running_tasks " in http("GET", self.k.metrics_url())[2].decode(),
                 timeout=5, what="running_tasks")
        promtool = subprocess.run(["promtool", "check", "metrics"], input=body,
                                  capture_output=True, timeout=30)
        # The service's metric names are fixed (dashboards depend on them), so
        # the naming lints they trip are expected; anything else is a fault.
        naming = ('should have "_total" suffix', "metric name should not include type 'counter'",
                  'use base unit "bytes" instead of "megabytes"')
        problems = [l for l in (promtool.stdout + promtool.stderr).decode().splitlines()
                    if l.strip() and not any(n in l for n in naming)]
        self.assertEqual(problems, [])
        self.assertIn(promtool.returncode, (0, 3))

    def test_sigterm_stops_in_order(self):
        self.k.signal(signal.SIGTERM)
        self.assertEqual(self.k.wait_exit(), 0)
        out = self.k.stdout()
        closed = out.find('err="http: Server closed"')
        waiting = out.find('msg="Waiting for remaining subscriber subroutines..."')
        complete = out.find("Circular Buffer shutdown complete\n")
        self.assertGreaterEqual(closed, 0, out)
        self.assertGreaterEqual(waiting, 0, out)
        self.assertGreater(complete, max(closed, waiting), out)
        self.assertTrue(out.endswith("Circular Buffer shutdown complete\n"), out)
        self.assertRegex(out, r'ts=\S+ caller=main\.cpp:\d+ level=error err="http: Server closed"')

    def test_second_signal_does_not_abort_the_shutdown(self):
        self.k.signal(signal.SIGINT)
        self.k.signal(signal.SIGINT)
        self.assertEqual(self.k.wait_exit(), 0)
        self.assertIn("Circular Buffer shutdown complete", self.k.stdout())


    def test_sighup_with_log_on_stdout_is_noted_and_ignored(self):
        for _ in range(2):
            self.k.signal(signal.SIGHUP)
        wait_for(lambda: "SIGHUP ignored" in self.k.stdout() or self.k.proc.poll() is not None,
                 timeout=15, what="SIGHUP record")
        self.assertIsNone(self.k.proc.poll(), "SIGHUP ended the process")
        self.assertRegex(self.k.stdout(), r'level=info msg="SIGHUP ignored: the log goes to standard output')
        self.assertEqual(http("GET", self.k.url("/buffer"))[0], 200)
        self.k.signal(signal.SIGTERM)
        self.assertEqual(self.k.wait_exit(), 0)


class Probes(unittest.TestCase):
    """/health and /ready on both listeners, and readiness at the orderly
    stop."""

    GRACE = 3  # general.unready_grace, in seconds

    def setUp(self):
        self.k = Kestreld(config_fn=lambda k: k.default_config().replace(
            "unready_grace: 0s", f"unready_grace: {self.GRACE}s"))
        self.addCleanup(self.k.close)
        self.k.wait_listening()
        self.k.wait_listening(self.k.metrics_port)
        self.listeners = [self.k.url(""), f"http://127.0.0.1:{self.k.metrics_port}"]

    def probe(self, base, route):
        status, ctype, body = http("GET", base + route)
        self.assertEqual(ctype, "application/json; charset=utf-8")
        return status, json.loads(body)

    def test_serving_instance_is_alive_and_ready_on_both_listeners(self):
        for base in self.listeners:
            self.assertEqual(self.probe(base, "/health"), (200, {"status": "ok"}), base)
            self.assertEqual(self.probe(base, "/ready"), (200, {"ready": True, "kafka": "reachable"}), base)

    def test_stop_turns_unready_while_the_listener_still_serves(self):
        self.k.signal(signal.SIGTERM)
        # A probe that finds the main listener closed before it answered 503
        # fails here with a connection error.
        def unready():
            got = [self.probe(b, "/ready") for b in self.listeners]
            return got if got[0][0] == 503 else None

        got = wait_for(unready, timeout=30, what="/ready to answer 503")
        self.assertEqual(got, [(503, {"ready": False, "reason": "stopping", "kafka": "reachable"})] * 2)
        self.assertEqual(self.probe(self.listeners[0], "/health"), (200, {"status": "ok"}))
        self.assertEqual(self.k.wait_exit(timeout=60), 0)
        self.assertIn("Circular Buffer shutdown complete", self.k.stdout())


class Notify(unittest.TestCase):
    """The service-manager protocol: READY=1 once both listeners accept,
    STOPPING=1 when the orderly stop begins, nothing without NOTIFY_SOCKET."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kestreld-notify-")
        self.addCleanup(self.tmp.cleanup)
        self.path = os.path.join(self.tmp.name, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.sock.close)
        self.sock.bind(self.path)
        self.sock.settimeout(60)  # a sanitizer build starts slowly beside other tests

    def start(self, change=None):
        env = dict(os.environ, NOTIFY_SOCKET=self.path)

        def config(k):
            text = k.default_config()
            return change(k, text) if change else text
        k = Kestreld(config_fn=config, env=env)
        self.addCleanup(k.close)
        return k

    @staticmethod
    def catches(pid, signo):
        with open(f"/proc/{pid}/status") as f:
            mask = re.search(r"(?m)^SigCgt:\s*([0-9a-f]+)$", f.read()).group(1)
        return bool(int(mask, 16) & (1 << (signo - 1)))

    def receive(self, k):
        try:
            return self.sock.recv(4096).decode().split("\n")
        except TimeoutError:
            state = "running" if k.proc.poll() is None else f"exited with {k.proc.returncode}"
            threads = threads_of(k.proc.pid) if k.proc.poll() is None else ""
            self.fail(f"no notification in {self.sock.gettimeout()} s; kestreld {state}: {k.stderr()[-3000:]}\n"
                      f"its log ends:\n{k.stdout()[-3000:]}\nits threads:\n{threads}")

    def test_ready_once_listening_then_stopping(self):
        k = self.start()
        messages = self.receive(k)
        self.assertIn("READY=1", messages)
        # A stop asked for the moment the service is ready is an orderly one.
        self.assertTrue(self.catches(k.proc.pid, signal.SIGTERM))
        # Both listeners accept by the time READY=1 is sent.
        for port in (k.port, k.metrics_port):
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
        k.signal(signal.SIGTERM)
        while "STOPPING=1" not in messages:
            messages = self.receive(k)
        self.assertEqual(k.wait_exit(), 0)

    def test_unbindable_listener_is_reported_and_never_ready(self):
        blocker = socket.socket()
        self.addCleanup(blocker.close)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        busy = blocker.getsockname()[1]
        k = self.start(lambda k, text: text.replace(f"bind_port: {k.port}", f"bind_port: {busy}"))
        messages = self.receive(k)
        self.assertNotIn("READY=1", messages)
        self.assertIn("STATUS=the main listener is not listening; see the log", messages)
        self.assertIsNone(k.proc.poll())
        # The stop's handlers are in place before anything is reported.
        self.assertTrue(self.catches(k.proc.pid, signal.SIGTERM))
        k.signal(signal.SIGTERM)
        self.assertEqual(k.wait_exit(), 0)


class LogFile(unittest.TestCase):
    def test_sighup_reopens_after_rename(self):
        k = Kestreld(config_fn=lambda k: k.default_config().replace(
            "log_level: debug", f"log_level: debug\n  log_target: file\n  log_file: {k.path}/kestreld.log"))
        self.addCleanup(k.close)
        log = os.path.join(k.path, "kestreld.log")
        k.wait_listening()
        http("GET", k.url("/debug/pprof/cmdline"))
        os.rename(log, log + ".1")
        k.signal(signal.SIGHUP)
        wait_for(lambda: "Reopening" in k.stderr(), timeout=5, what="Reopening line")
        wait_for(lambda: os.path.exists(log), timeout=5, what="new log file")
        k.signal(signal.SIGTERM)
        self.assertEqual(k.wait_exit(), 0)
        with open(log) as f:
            self.assertIn("Waiting for remaining subscriber subroutines", f.read())
        self.assertIn(f'Reopening "{log}"', k.stderr())


class StartupFailures(unittest.TestCase):
    def run_kestreld(self, args, config=None, timeout=20):
        k = Kestreld(config_text=config or "", args=args)
        self.addCleanup(k.close)
        return k, k.wait_exit(timeout)

    def test_version_and_help_exit_0(self):
        for args, text in ((["-version", "-cfg", "/nonexistent"], "version information\n"),
                           (["-h"], "Usage of"), (["--help"], "Usage of")):
            k, status = self.run_kestreld(args)
            self.assertEqual(status, 0, args)
            self.assertIn(text, k.stderr())
            self.assertEqual(k.stdout(), "")

    def test_bad_command_line_exits_2(self):
        for args, text in ((["-bogus"], "flag provided but not defined: -bogus"),
                           (["-cfg"], "flag needs an argument: -cfg")):
            k, status = self.run_kestreld(args)
            self.assertEqual(status, 2, args)
            self.assertIn(text, k.stderr())
            self.assertIn("Path to the YAML configuration file", k.stderr())

    def test_config_failures(self):
        tmp = tempfile.TemporaryDirectory(prefix="kestreld-test-")
        self.addCleanup(tmp.cleanup)
        d = tmp.name
        cases = [
            # (config text or None for a missing file, expected stderr fragment)
            (None, "open /etc/kestrel.d/kestrel.yaml: no such file or directory"),
            ("general: [unclosed\n", None),
            ("general:\n  log_target: file\n  log_file: ''\n", "Couldn't create the logger. Err:"),
            ("metrics:\n  collectors: 5\n", "metrics.collectors"),
            ("metrics:\n  host: 127.0.0.1\n  collectors:\n    - {name: a, type: counter, help: x}\n"
             "    - {name: a, type: counter, help: y}\n", "micro_service_a"),
        ]
        if os.path.exists("/etc/kestrel.d/kestrel.yaml"):
            cases = cases[1:]
        for text, fragment in cases:
            path = os.path.join(d, "missing.yaml")
            if text is not None:
                path = os.path.join(d, "c.yaml")
                with open(path, "w") as f:
                    f.write(text)
            k, status = self.run_kestreld(["-cfg", path])
            self.assertEqual(status, 2, (text, k.stderr()))
            err = k.stderr()
            if text is None or text.startswith("general: ["):
                self.assertRegex(err, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d config - error - .* - trying "
                                      r"/etc/kestrel.d/kestrel.yaml\n")
            if fragment:
                self.assertIn(fragment, err)

    def test_component_failures(self):
        def plain_file(k):
            path = os.path.join(k.path, "a-file")
            open(path, "w").close()
            return path

        cases = [
            # (replace in the default configuration, expected stderr fragment)
            (lambda k: ("filepath: " + k.path + "/buffer", "filepath: " + plain_file(k) + "/buffer"),
             "Can't init queue directories: mkdir "),
            (lambda k: ("schema_file: " + SCHEMA, "schema_file: " + k.path + "/missing.avsc"),
             "/missing.avsc: no such file or directory"),
            (lambda k: ("schema_file: " + SCHEMA, "schema_file: " + broken_schema(k)),
             "could not create Avro codec: "),
            (lambda k: ("subscriber_concurrency: 4", "subscriber_concurrency: 0"),
             "buffer.subscriber_concurrency must be at least 1"),
            (lambda k: ("  concurrency: 2", "  concurrency: 0"),
             "failover.concurrency must be at least 1, got 0"),
            # Checked before any broker is asked: no record could ever be sent.
            (lambda k: ("driver: mock\n  topic: events\n",
                        "driver: kafka\n  topic: ''\n  brokers: ['127.0.0.1:1']\n"),
             "kafka: creating a new producer failed: kafka.topic is empty: records need a topic"),
            # Listeners that could not bind: refused before anything is made.
            (lambda k: ("bind_address: 127.0.0.1", "bind_address: '::1'"),
             'general.bind_address must be an IPv6 address in brackets, for instance [::1], got "::1"'),
            (lambda k: (f"  port: {k.metrics_port}", f"  port: {k.port}"),
             "metrics.port must not be the main listener's port on the same host, got \""),
        ]
        for change, fragment in cases:
            def config(k, change=change):
                old, new = change(k)
                text = k.default_config()
                self.assertIn(old, text)
                return text.replace(old, new)
            k = Kestreld(config_fn=config)
            self.addCleanup(k.close)
            self.assertEqual(k.wait_exit(), 2, fragment)
            self.assertIn(fragment, k.stderr())
            self.assertNotIn("Server listen on", k.stdout())

    def test_invalid_collector_type_is_skipped(self):
        k2 = Kestreld(config_fn=lambda k: k.default_config().replace(
            "metrics:\n", "metrics:\n  collectors:\n    - {name: h, type: histogram, help: x}\n"
                          "    - {name: y, type: counter, help: x, namespace: x}\n"))
        self.addCleanup(k2.close)
        k2.wait_listening(k2.metrics_port)
        wait_for(lambda: "invalid type: histogram for h" in k2.stdout(), timeout=5, what="invalid type line")
        self.assertRegex(k2.stdout(), r"\[norvik-kit\.metrics\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d invalid type: histogram for h\n")
        text = http("GET", k2.metrics_url())[2].decode()
        self.assertRegex(text, "(?m)^x_y 0$")
        self.assertNotIn("micro_service_requests_counter", text)

    def test_unbindable_listener_keeps_running(self):
        # A port another process holds: only the bind can tell.
        blocker = socket.socket()
        self.addCleanup(blocker.close)
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        busy = blocker.getsockname()[1]
        k2 = Kestreld(config_fn=lambda k: k.default_config().replace(
            f"bind_port: {k.port}", f"bind_port: {busy}"))
        self.addCleanup(k2.close)
        k2.wait_listening(k2.metrics_port)
        wait_for(lambda: "level=error err=" in k2.stdout(), timeout=5, what="listener error record")
        self.assertIsNone(k2.proc.poll())
        k2.signal(signal.SIGTERM)
        self.assertEqual(k2.wait_exit(), 0)
        self.assertIn("Circular Buffer shutdown complete", k2.stdout())


class CheckConfig(unittest.TestCase):
    """-check-config: one line per finding, status 2 on an error and 0
    otherwise, and no listener, buffer or Kafka connection."""

    KAFKA = "kafka:\n  driver: kafka\n  topic: events\n  brokers: [\"127.0.0.1:1\"]\n"

    def check(self, change):
        def config(k):
            text = k.default_config()
            for old, new in change(k):
                self.assertIn(old, text)
                text = text.replace(old, new)
            return text
        # The process runs in its own directory, which holds kestrel.yaml.
        k = Kestreld(config_fn=config, args=["-check-config", "-cfg", "kestrel.yaml"])
        self.addCleanup(k.close)
        return k, k.wait_exit(30)

    # Every finding, and whether start-up agrees with it, is a row of the
    # unit table (cmd/kestreld/checkconfig_test.cpp); here, what takes the
    # process: the exit status, the streams, the files it reads.
    def test_a_warning_end_to_end(self):
        k, status = self.check(lambda k: [])
        self.assertEqual(status, 0, k.stderr())
        self.assertIn("warning: kafka.driver: is mock: events are taken from the buffer and sent nowhere\n",
                      k.stderr())
        self.assertRegex(k.stdout(), r"(?m)^kestrel.yaml: 0 error\(s\), \d+ warning\(s\)$")
        self.assertNotIn("Server listen on", k.stdout())
        self.assertFalse(os.path.exists(os.path.join(k.path, "buffer")), "the check created the buffer")

    def test_an_error_end_to_end(self):
        k, status = self.check(lambda k: [("subscriber_concurrency: 4", "subscriber_concurrency: 0")])
        self.assertEqual(status, 2, k.stderr())
        self.assertIn("error: buffer.subscriber_concurrency: must be at least 1 (is 0): the Kafka sends in flight "
                      "at once\n", k.stderr())
        self.assertRegex(k.stderr(), r"(?m)^kestrel.yaml: 1 error\(s\), \d+ warning\(s\)$")
        self.assertNotRegex(k.stdout(), "error\\(s\\)")
        self.assertNotIn("Server listen on", k.stdout())
        self.assertFalse(os.path.exists(os.path.join(k.path, "buffer")), "the check created the buffer")

    def test_the_schema_file_is_read(self):
        for change, line in (
                (lambda k: [("schema_file: " + SCHEMA, "schema_file: " + k.path + "/none.avsc")],
                 "error: buffer.schema_file: {path}/none.avsc: no such file or directory"),
                (lambda k: [("schema_file: " + SCHEMA, "schema_file: " + broken_schema(k))],
                 "error: buffer.schema_file: {path}/bad.avsc: ")):
            k, status = self.check(change)
            self.assertEqual(status, 2, k.stderr())
            self.assertIn(line.format(path=k.path), k.stderr())

    def test_a_missing_file_is_the_loaders_failure(self):
        if os.path.exists("/etc/kestrel.d/kestrel.yaml"):
            self.skipTest("the default configuration exists: a missing file falls back to it")
        k = Kestreld(config_fn=lambda k: k.default_config(), args=["-check-config", "-cfg", "missing.yaml"])
        self.addCleanup(k.close)
        self.assertEqual(k.wait_exit(30), 2, k.stderr())
        self.assertIn("open /etc/kestrel.d/kestrel.yaml: no such file or directory", k.stderr())
        self.assertNotRegex(k.stdout() + k.stderr(), r"error\(s\)")

    def test_secrets_of_the_kafka_client_are_not_shown(self):
        k, status = self.check(lambda k: [(
            "kafka:\n  driver: mock\n  topic: events\n",
            self.KAFKA + "  client:\n    sasl.password: hunter2-secret\n    linger.ms: hunter2-secret\n")])
        self.assertEqual(status, 2, k.stderr())
        self.assertIn("error: kafka.client: ", k.stderr())
        self.assertNotIn("hunter2", k.stderr() + k.stdout())


class LogReaderGone(unittest.TestCase):
    def test_a_log_that_cannot_be_written_takes_the_fatal_exit(self):
        # The log goes to a pipe whose reader has gone. The stop's records
        # cannot be written, and one that must be ends the process with
        # status 2 and the reason on standard error: a failure a service
        # manager restarts, not the death by SIGPIPE it counts as clean.
        reader, writer = os.pipe()
        k = Kestreld(stdout=writer)
        os.close(writer)
        self.addCleanup(k.close)
        k.wait_listening()
        os.close(reader)
        k.signal(signal.SIGTERM)
        self.assertEqual(k.wait_exit(), 2, k.stderr())
        self.assertRegex(k.stderr(), r"(?i)broken pipe")


if __name__ == "__main__":
    unittest.main()
