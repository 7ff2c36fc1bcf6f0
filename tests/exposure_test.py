"""What kestreld shows and to whom: secrets of kafka.client stay out of
every output across a whole run (start, debug-level pushes, a Kafka outage,
a stop); the diagnostic routes follow general.debug_routes on both
listeners and run one profile or trace at a time; the main listener keeps
at most general.max_connections open under a flood and serves the ones it
has."""

import json
import re
import select
import signal
import socket
import threading
import time
import unittest

from harness import Kestreld, http, wait_for
from kafka_test import Peer, kafka_config, metric

DIAGNOSTIC_PATHS = ("/debug/pprof/cmdline", "/debug/pprof/profile?seconds=0.2", "/debug/pprof/symbol",
                    "/debug/pprof/trace?seconds=0.1")
SECRETS = ("Hunter2-sasl-pw", "Key-pw-7d1c", "Store-pw-93ab")


def event(tag, i=0):
    return json.dumps({"aa": int(time.time()), "ab": i, "ah": tag}).encode()


def push_request(body):
    return (b"POST /push HTTP/1.1\r\nHost: kestreld\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


def read_status(sock):
    """The status of the next answer on `sock` (its body read too)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        more = sock.recv(65536)
        if not more:
            return None
        buf += more
    head, rest = buf.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"(?im)^content-length: *(\d+)", head).group(1))
    while len(rest) < length:
        more = sock.recv(65536)
        if not more:
            return None
        rest += more
    return int(head.split(b" ")[1])


def closed_by_peer(sock):
    """True when the server has ended the connection (end of stream or
    reset); the socket must be readable."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


class Secrets(unittest.TestCase):
    def test_kafka_client_secrets_never_appear_in_any_output(self):
        peer = Peer()
        self.addCleanup(peer.close)

        def config(k):
            # Level debug and librdkafka's own debug output (its client
            # configuration among it), with the log in a file. The peer
            # speaks plaintext only: the secrets are set, not used.
            return kafka_config(k, peer.bootstrap, f"""    debug: conf,broker,msg
    sasl.username: relay
    sasl.password: {SECRETS[0]}
    ssl.key.password: {SECRETS[1]}
    ssl.keystore.password: {SECRETS[2]}
""").replace("log_level: debug", f"log_level: debug\n  log_target: file\n  log_file: {k.path}/kestreld.log")

        k = Kestreld(config_fn=config)
        self.addCleanup(k.close)
        k.wait_listening(timeout=30)

        def log():
            with open(f"{k.path}/kestreld.log", encoding="utf-8", errors="replace") as f:
                return f.read()

        self.assertEqual(http("POST", k.url("/push"), body=event("secret", 0))[0], 200)
        wait_for(lambda: (metric(k, "kafka_producer_produce_requests") or 0) >= 1, timeout=30, what="a delivery")
        peer.command("down 1")
        for i in range(1, 6):
            self.assertEqual(http("POST", k.url("/push"), body=event("secret", i))[0], 200)
        wait_for(lambda: "could not ingest data into Kafka" in log(), timeout=30, what="failed sends")
        k.signal(signal.SIGTERM)
        self.assertEqual(k.wait_exit(30), 0)

        outputs = {"stdout": k.stdout(), "stderr": k.stderr(), "log": log()}
        for name, text in outputs.items():
            for secret in SECRETS:
                self.assertNotIn(secret, text, name)
        # librdkafka's lines are in the log, its configuration dump among them.
        self.assertTrue(re.search(r'system=librdkafka level=debug facility=CONF msg="[^"]*sasl\.password = ',
                                  outputs["log"]), "no configuration dump of librdkafka's in the log")
        self.assertIn("items left in local queue", outputs["log"])
        self.assertIn("Circular Buffer shutdown complete", outputs["stdout"])

        check = Kestreld(config_text="", args=["-check-config", "-cfg", k.config])
        self.addCleanup(check.close)
        check.wait_exit(30)
        for secret in SECRETS:
            self.assertNotIn(secret, check.stdout() + check.stderr())


class DebugRoutes(unittest.TestCase):
    def start(self, setting):
        extra = "" if setting is None else f"\n  debug_routes: {setting}"
        k = Kestreld(config_fn=lambda k: k.default_config().replace("log_level: debug", "log_level: info" + extra))
        self.addCleanup(k.close)
        k.wait_listening()
        k.wait_listening(k.metrics_port)
        return k

    def test_both_listeners_follow_the_setting(self):
        for setting, served in ((None, True), ("true", True), ("false", False)):
            k = self.start(setting)
            for port in (k.port, k.metrics_port):
                for path in DIAGNOSTIC_PATHS:
                    with self.subTest(setting=setting, port=port, path=path):
                        status, _, body = http("GET", f"http://127.0.0.1:{port}{path}", timeout=20)
                        if served:
                            self.assertEqual(status, 200, body)
                            self.assertGreater(len(body), 0)
                        else:
                            self.assertEqual((status, body), (404, b"404 page not found\n"))
            # The service's own routes are untouched.
            self.assertEqual(http("POST", k.url("/push"), body=event("routes"))[0], 200)
            self.assertEqual(http("GET", k.metrics_url())[0], 200)
            k.close()

    def test_a_second_profile_or_trace_while_one_runs_gets_503(self):
        k = self.start(None)
        results = []

        def profile():
            results.append(http("GET", k.url("/debug/pprof/profile?seconds=3"), timeout=30))

        runner = threading.Thread(target=profile)
        runner.start()
        self.addCleanup(runner.join, 30)
        refused = None
        deadline = time.monotonic() + 20
        while refused is None and time.monotonic() < deadline:
            if not runner.is_alive():  # a trace ran first and the profile was refused: ask again
                runner = threading.Thread(target=profile)
                runner.start()
                self.addCleanup(runner.join, 30)
            time.sleep(0.05)
            status, ctype, body = http("GET", f"http://127.0.0.1:{k.metrics_port}/debug/pprof/trace?seconds=0.01")
            if status == 503:
                refused = (status, ctype, body)
        self.assertIsNotNone(refused, "no request was refused while a profile ran")
        for url in (k.url("/debug/pprof/profile?seconds=1"), k.url("/debug/pprof/trace"),
                    f"http://127.0.0.1:{k.metrics_port}/debug/pprof/profile"):
            status, ctype, body = http("GET", url)
            self.assertEqual(status, 503, url)
            self.assertEqual(ctype, "application/json")
            self.assertIn("context", json.loads(body))
        runner.join(30)
        self.assertEqual(results[-1][0], 200)


class ConnectionBound(unittest.TestCase):
    BOUND = 20
    FLOOD = 100

    def test_flood_past_the_bound_is_closed_and_counted_while_open_connections_are_served(self):
        k = Kestreld(config_fn=lambda k: k.default_config().replace(
            "log_level: debug", f"log_level: info\n  max_connections: {self.BOUND}"))
        self.addCleanup(k.close)
        k.wait_listening()
        k.wait_listening(k.metrics_port)
        # wait_listening's probes are closed, but may still count a moment.
        wait_for(lambda: metric(k, "http_server_connections_open") == 0, timeout=10, what="no connection open")

        kept = socket.create_connection(("127.0.0.1", k.port), timeout=10)
        self.addCleanup(kept.close)
        kept.sendall(push_request(event("kept", 0)))
        self.assertEqual(read_status(kept), 200)

        flood = []
        self.addCleanup(lambda: [s.close() for s in flood])
        reset_at_connect = 0  # the server's reset may come before connect returns
        for _ in range(self.FLOOD):
            try:
                flood.append(socket.create_connection(("127.0.0.1", k.port), timeout=10))
            except ConnectionResetError:
                reset_at_connect += 1
        refused = self.FLOOD - (self.BOUND - 1)
        ended = set()
        deadline = time.monotonic() + 15
        while len(ended) + reset_at_connect < refused and time.monotonic() < deadline:
            readable, _, _ = select.select([s for s in flood if s not in ended], [], [], 0.5)
            ended.update(s for s in readable if closed_by_peer(s))
        self.assertEqual(len(ended) + reset_at_connect, refused)
        # The admitted ones stay open, and the kept connection is served.
        readable, _, _ = select.select([s for s in flood if s not in ended], [], [], 0.5)
        self.assertEqual(readable, [])
        kept.sendall(push_request(event("kept", 1)))
        self.assertEqual(read_status(kept), 200)
        self.assertEqual(metric(k, "http_server_connections_refused"), refused)
        self.assertEqual(metric(k, 'http_push_rejected{reason="refused_connection"}'), refused)
        self.assertEqual(metric(k, "http_server_connections_open"), self.BOUND)

        # Once the flood goes, new connections are served again.
        for s in flood:
            s.close()
        wait_for(lambda: metric(k, "http_server_connections_open") == 1, timeout=10, what="the flood closed")
        self.assertEqual(http("POST", k.url("/push"), body=event("after", 0))[0], 200)


if __name__ == "__main__":
    unittest.main()
