"""POST /push, POST /push/batch and /buffer over real HTTP: the response
tables, what lands in the buffer files, the oversize refusal, compressed
bodies, a failing buffer and its note in the log, and the main listener's
limits for hostile clients over raw sockets."""

import gzip
import json
import os
import re
import resource
import signal
import socket
import subprocess
import time
import unittest

from avro_decode import decode
from bufferfiles import counters, item
from harness import SCHEMA, Kestreld, http, wait_for

JSON = "application/json; charset=utf-8"
TEXT = "text/plain; charset=utf-8"


def metric(k, name):
    text = http("GET", k.metrics_url())[2].decode()
    m = re.search(rf"(?m)^{re.escape(name)} (\S+)$", text)
    return float(m.group(1)) if m else None


def narrow_schema(k):
    """The example schema with "ap" (a 64-bit field) as an Avro int: events
    whose "ap" does not fit 32 bits cannot be encoded."""
    with open(SCHEMA) as f:
        schema = json.load(f)
    for field in schema["fields"]:
        if field["name"] == "ap":
            field["type"] = "int"
    path = os.path.join(k.path, "narrow.avsc")
    with open(path, "w") as f:
        json.dump(schema, f)
    return path


class Push(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        def config(k):
            cls.schema = narrow_schema(k)
            return k.default_config().replace(SCHEMA, cls.schema)

        cls.k = Kestreld(config_fn=config)
        cls.k.wait_listening()
        cls.k.wait_listening(cls.k.metrics_port)

    @classmethod
    def tearDownClass(cls):
        cls.k.close()

    def push(self, body, method="POST"):
        return http(method, self.k.url("/push"), body=body if body is None else body.encode())

    def test_response_table(self):
        now = int(time.time())
        empty_date = "detected payload with empty date and time, rejecting it\nraw body data: "
        cases = [
            # (method, body, status, content type, body or a predicate on the context)
            ("POST", json.dumps({"aa": now, "ah": "FR"}), 200, JSON,
             b'{"context":"message was sent successfully"}\n'),
            ("GET", json.dumps({"aa": now}), 400, JSON, b'{"context":"GET requests are not allowed"}'),
            ("PUT", json.dumps({"aa": now}), 400, JSON, b'{"context":"GET requests are not allowed"}'),
            ("POST", '{"ab":5}', 400, JSON, json.dumps({"context": empty_date + '{"ab":5}'},
                                                      separators=(",", ":")).encode()),
            ("POST", "null", 400, JSON, json.dumps({"context": empty_date + "null"},
                                                   separators=(",", ":")).encode()),
            ("POST", "hello", 400, JSON, lambda ctx: "detected payload" not in ctx and ctx),
            ("POST", "", 400, JSON, lambda ctx: "detected payload" not in ctx and ctx),
            ("POST", '{"aa":1.5}', 400, JSON, lambda ctx: ctx),
            # Refused by the encoding: not stored, so not answered as stored.
            ("POST", json.dumps({"aa": now, "ap": 2**32}), 500, TEXT,
             lambda text: re.fullmatch(r"could not send message to Local Queue: could not encode event "
                                       r".* into Avro: .+", text, re.S)),
        ]
        for method, body, status, ctype, expected in cases:
            with self.subTest(method=method, body=body):
                got_status, got_ctype, got_body = self.push(body, method)
                self.assertEqual((got_status, got_ctype), (status, ctype), got_body)
                if callable(expected):
                    text = json.loads(got_body)["context"] if ctype == JSON else got_body.decode()
                    self.assertTrue(expected(text), got_body)
                else:
                    self.assertEqual(got_body, expected)
        out = self.k.stdout()
        self.assertRegex(out, r'(?m)^level=error ts=\S+ caller=\S+ system=http\.transport '
                              r'msg="error occurred" err="GET requests are not allowed"$')

    def test_rejected_requests_leave_the_request_metrics_alone(self):
        before = metric(self.k, "micro_service_requests_counter")
        self.push("hello")
        self.push('{"ab":5}')
        self.assertEqual(metric(self.k, "micro_service_requests_counter"), before)
        self.push(json.dumps({"aa": int(time.time())}))
        self.assertEqual(metric(self.k, "micro_service_requests_counter"), before + 1)
        self.assertEqual(metric(self.k, "micro_service_active_connections"), 0)
        self.assertEqual(metric(self.k, "kafka_streamer_timeouts"), 1)

    def test_old_event_is_accepted_with_a_warning(self):
        old = int(time.time()) - 11 * 3600
        body = json.dumps({"aa": old, "ah": "old"})
        self.assertEqual(self.push(body)[0], 200)
        wait_for(lambda: "detected payload with date older than 10h0m0s" in self.k.stdout(),
                 timeout=5, what="old-event warning")
        line = [l for l in self.k.stdout().splitlines() if "older than" in l][0]
        self.assertRegex(line, r'level=warn msg="detected payload with date older than 10h0m0s" '
                               r'timestamp=\S+ body=')
        fresh = json.dumps({"aa": int(time.time()), "ah": "fresh-one"})
        self.push(fresh)
        self.assertNotIn("fresh-one", "".join(l for l in self.k.stdout().splitlines() if "older than" in l))

    def test_buffer_answers_any_method(self):
        for method in ("GET", "POST", "DELETE"):
            status, ctype, body = http(method, self.k.url("/buffer"))
            self.assertEqual((status, ctype), (200, TEXT))
            self.assertRegex(body.decode(), r'^\{"size": \d+\}$')

    def test_accepted_event_is_its_avro_datum_in_the_buffer_files(self):
        event = {"aa": int(time.time()), "ab": 1234567890123, "ad": -7, "an": 0.5,
                 "ah": "FR", "ai": "h\u00e9.example", "ao": "s", "aq": 1.25, "ar": 3}
        _, head_before, _ = counters(os.path.join(self.k.path, "buffer"))
        self.assertEqual(self.push(json.dumps(event))[0], 200)
        datum = item(os.path.join(self.k.path, "buffer"), head_before)
        decoded = decode(self.schema, datum)
        expected = {k: 0 for k in ("aa", "ab", "ad", "ae", "af", "ag", "aj", "ak", "al", "am", "ap", "ar")}
        expected.update({"an": 0.0, "aq": 0.0, "ah": "", "ai": "", "ao": ""})
        expected.update(event)
        self.assertEqual(decoded, expected)

    def test_oversize_event_is_refused_and_not_stored(self):
        _, head_before, _ = counters(os.path.join(self.k.path, "buffer"))
        body = json.dumps({"aa": int(time.time()), "ah": "x" * 1_000_001})
        status, ctype, resp = self.push(body)
        self.assertEqual((status, ctype), (413, JSON))
        self.assertIn("more than the 1000000 bytes a Kafka record may hold", json.loads(resp)["context"])
        _, head_after, _ = counters(os.path.join(self.k.path, "buffer"))
        self.assertEqual(head_after, head_before)


    def test_event_the_encoding_refuses_is_logged_counted_and_not_stored(self):
        _, head_before, _ = counters(os.path.join(self.k.path, "buffer"))
        requests_before = metric(self.k, "micro_service_requests_counter")
        status, _, _ = self.push(json.dumps({"aa": int(time.time()), "ap": -(2**40), "ah": "refused-one"}))
        self.assertEqual(status, 500)
        _, head_after, _ = counters(os.path.join(self.k.path, "buffer"))
        self.assertEqual(head_after, head_before)
        self.assertEqual(metric(self.k, "micro_service_requests_counter"), requests_before + 1)
        self.assertEqual(metric(self.k, "micro_service_active_connections"), 0)
        lines = [l for l in self.k.stdout().splitlines() if "refused-one" in l]
        self.assertTrue(any(re.search(r'system=streamer level=error msg="can not encode event into Avro" '
                                      r'error="could not encode event ', l) for l in lines), lines)
        self.assertTrue(any(re.search(r'system=http\.transport msg="error occurred" '
                                      r'err="could not send message to Local Queue: ', l) for l in lines), lines)


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True, timeout=30).stdout


class Batch(unittest.TestCase):
    """POST /push/batch, and compressed bodies on both push routes: each
    case's answer and what it left in the buffer files (the whole batch, in
    order, or nothing)."""

    LIMIT = 4000  # general.max_body_bytes
    MAX_EVENTS = 5  # general.max_batch_events

    @classmethod
    def setUpClass(cls):
        def config(k):
            cls.schema = narrow_schema(k)
            return k.default_config().replace(SCHEMA, cls.schema).replace(
                "  log_level: debug\n",
                f"  log_level: error\n  max_body_bytes: {cls.LIMIT}\n  max_batch_events: {cls.MAX_EVENTS}\n")

        cls.k = Kestreld(config_fn=config)
        cls.k.wait_listening()
        cls.k.wait_listening(cls.k.metrics_port)

    @classmethod
    def tearDownClass(cls):
        cls.k.close()

    def head(self):
        return counters(os.path.join(self.k.path, "buffer"))[1]

    def stored(self, since):
        """The "ah" of every item appended from the index `since` on."""
        root = os.path.join(self.k.path, "buffer")
        return [decode(self.schema, item(root, i))["ah"] for i in range(since, self.head())]

    def test_refusals_are_counted_by_reason(self):
        now = int(time.time())
        too_many = "\n".join(json.dumps({"aa": now, "ah": f"m{i}"}) for i in range(self.MAX_EVENTS + 1))
        cases = [  # (reason, route, method, body, headers, status)
            ("method", "/push", "GET", None, {}, 400),
            ("method", "/push/batch", "PUT", b"{}", {}, 400),
            ("bad_json", "/push", "POST", b"[1, 2]", {}, 400),
            ("bad_json", "/push/batch", "POST", b"\n\n", {}, 400),
            ("empty_date", "/push", "POST", json.dumps({"ah": "undated"}).encode(), {}, 400),
            ("empty_date", "/push/batch", "POST", json.dumps({"aa": 0}).encode(), {}, 400),
            ("too_large", "/push/batch", "POST", too_many.encode(), {}, 413),  # one request, six events
            ("too_large", "/push", "POST", gzip.compress(b" " * (self.LIMIT + 1)), {"Content-Encoding": "gzip"},
             413),
            ("too_large", "/push", "POST", b" " * (self.LIMIT + 1), {}, 413),  # answered by the listener
            ("encode", "/push", "POST", json.dumps({"aa": now, "ap": 2**40}).encode(), {}, 500),
            ("content_encoding", "/push", "POST", b"{}", {"Content-Encoding": "br"}, 415),
            ("content_encoding", "/push", "POST", b"not gzip", {"Content-Encoding": "gzip"}, 400),
        ]
        reasons = ["method", "bad_json", "empty_date", "too_large", "encode", "content_encoding", "aborted",
                   "refused_connection"]

        def counts():
            return {r: metric(self.k, f'http_push_rejected{{reason="{r}"}}') for r in reasons}

        before = counts()
        self.assertNotIn(None, before.values(), "every reason is exposed from the start")
        for reason, route, method, body, headers, status in cases:
            with self.subTest(reason=reason, route=route):
                got = http(method, self.k.url(route), body=body, headers=headers)[0]
                self.assertEqual(got, status)
                after = counts()
                self.assertEqual({r: after[r] - before[r] for r in reasons},
                                 {r: 1 if r == reason else 0 for r in reasons})
                before = after
        # An accepted push counts nowhere.
        self.assertEqual(http("POST", self.k.url("/push"), body=json.dumps({"aa": now}).encode())[0], 200)
        self.assertEqual(counts(), before)

    def test_batch_table(self):
        now = int(time.time())

        def ev(tag, **extra):
            return json.dumps({"aa": now, "ah": tag, **extra})

        def lines(*tags):
            return "".join(ev(t) + "\n" for t in tags).encode()

        empty_date = "detected payload with empty date and time, rejecting it\nraw body data: "
        damaged = bytearray(gzip.compress(lines("x1", "x2")))
        damaged[-8] ^= 1  # the CRC-32 of the trailer
        gz = {"Content-Encoding": "gzip"}
        zs = {"Content-Encoding": "zstd"}
        cases = [
            # (name, path, body, headers, status, the context or a predicate on it,
            #  the events stored, whether decompression failed)
            ("three events", "/push/batch", lines("p1", "p2", "p3"), {}, 200, 3, ["p1", "p2", "p3"], False),
            ("\\r\\n, empty lines, no end on the last", "/push/batch",
             f"{ev('c1')}\r\n\r\n\n{ev('c2')}".encode(), {}, 200, 2, ["c1", "c2"], False),
            ("as many events as allowed", "/push/batch", lines(*"abcde"), {}, 200, 5, list("abcde"), False),
            ("one event too many", "/push/batch", lines(*"abcdef"), {}, 413,
             lambda ctx: "more than 5 events" in ctx, [], False),
            ("a bad line in the middle", "/push/batch", lines("b1") + b"hello\n" + lines("b3"), {}, 400,
             lambda ctx: ctx.startswith("line 2: ") and "detected payload" not in ctx, [], False),
            ("a line without a date", "/push/batch", lines("d1", "d2") + b'{"ab":5}', {}, 400,
             "line 3: " + empty_date + '{"ab":5}', [], False),
            ("a line the encoding refuses", "/push/batch", lines("r1") + (ev("r2", ap=2**32) + "\n").encode(),
             {}, 500, lambda text: text.startswith("line 2: could not encode event "), [], False),
            ("an empty body", "/push/batch", b"", {}, 400, "the batch holds no event", [], False),
            ("empty lines only", "/push/batch", b"\n\r\n", {}, 400, "the batch holds no event", [], False),
            ("GET", "/push/batch", lines("m1"), {}, 400, "GET requests are not allowed", [], False),
            ("gzip", "/push/batch", gzip.compress(lines("g1", "g2")), gz, 200, 2, ["g1", "g2"], False),
            ("zstd", "/push/batch", zstd(lines("z1", "z2")), zs, 200, 2, ["z1", "z2"], False),
            ("damaged gzip", "/push/batch", bytes(damaged), gz, 400,
             lambda ctx: ctx.startswith("the gzip body is damaged: "), [], True),
            ("an encoding not accepted", "/push/batch", lines("u1"), {"Content-Encoding": "br"}, 415,
             lambda ctx: "gzip or zstd" in ctx, [], False),
            ("gzip past the body limit once inflated", "/push/batch",
             gzip.compress(ev("big").encode() + b" " * (2 * self.LIMIT)), gz, 413,
             lambda ctx: f"larger than the limit of {self.LIMIT} bytes" in ctx, [], True),
            ("one event in gzip on /push", "/push", gzip.compress(ev("s1").encode()), gz, 200,
             "message was sent successfully", ["s1"], False),
            ("damaged zstd on /push", "/push", zstd(ev("s2").encode())[:-3], zs, 400,
             lambda ctx: ctx.startswith("the zstd body "), [], True),
        ]
        failures_before = metric(self.k, "micro_service_decompression_errors")
        for name, path, body, headers, status, context, stored, failed in cases:
            with self.subTest(name):
                head = self.head()
                method = "GET" if name == "GET" else "POST"
                got_status, ctype, got = http(method, self.k.url(path), body=body, headers=headers)
                self.assertEqual(got_status, status, got)
                if isinstance(context, int):  # a batch stored: the count of its events
                    self.assertEqual(json.loads(got), {"context": "message was sent successfully",
                                                       "events": context})
                    self.assertTrue(got.endswith(b"\n"))
                else:
                    text = json.loads(got)["context"] if ctype == JSON else got.decode()
                    self.assertTrue(context(text) if callable(context) else text == context, text)
                self.assertEqual(self.stored(head), stored)
        self.assertEqual(metric(self.k, "micro_service_decompression_errors"),
                         failures_before + sum(1 for c in cases if c[-1]))

    def test_a_batch_counts_its_events_in_the_request_metrics(self):
        names = ["micro_service_requests_counter", "micro_service_requests_duration_seconds_count",
                 "micro_service_batch_requests", "micro_service_batch_events_sum",
                 "micro_service_batch_events_count", "circular_buffer_append_requests"]
        before = [metric(self.k, n) for n in names]
        body = "".join(json.dumps({"aa": int(time.time()), "ah": f"m{i}"}) + "\n" for i in range(4))
        self.assertEqual(http("POST", self.k.url("/push/batch"), body=body.encode())[0], 200)
        self.assertEqual(http("POST", self.k.url("/push/batch"), body=b"hello")[0], 400)
        after = [metric(self.k, n) for n in names]
        # Events for the request metrics, one batch and one append for the rest.
        self.assertEqual([a - b for a, b in zip(after, before)], [4, 4, 1, 4, 1, 1])
        self.assertEqual(metric(self.k, "micro_service_active_connections"), 0)


class AnsweredOnceFlushed(unittest.TestCase):
    """Under buffer.sync always, each accepted request on either push route
    is answered by the flush that covers what it appended: one wait per
    request, whatever the number of its events."""

    @classmethod
    def setUpClass(cls):
        def config(k):
            # No timed flush: every flush in the run is one a request asked for.
            return k.default_config().replace(
                "  subscriber_concurrency: 4\n",
                "  subscriber_concurrency: 4\n  sync: always\n  sync_interval: 1h\n")

        cls.k = Kestreld(config_fn=config)
        cls.k.wait_listening()
        cls.k.wait_listening(cls.k.metrics_port)

    @classmethod
    def tearDownClass(cls):
        cls.k.close()

    def test_each_request_waits_once_for_the_flush_that_covers_it(self):
        now = int(time.time())

        def lines(n, tag):
            return "".join(json.dumps({"aa": now, "ah": f"{tag}{i}"}) + "\n" for i in range(n)).encode()

        gz = {"Content-Encoding": "gzip"}
        cases = [
            # (name, path, body, headers, events)
            ("one event", "/push", json.dumps({"aa": now, "ah": "p"}).encode(), {}, 1),
            ("a batch of 5", "/push/batch", lines(5, "b"), {}, 5),
            ("a batch of 200, gzip", "/push/batch", gzip.compress(lines(200, "g")), gz, 200),
            ("a batch of 1", "/push/batch", lines(1, "o"), {}, 1),
        ]
        names = ["circular_buffer_flushes", "circular_buffer_flush_requests_sum",
                 "circular_buffer_flush_requests_count", "circular_buffer_append_requests"]
        root = os.path.join(self.k.path, "buffer")
        for name, path, body, headers, events in cases:
            with self.subTest(name):
                before = [metric(self.k, n) or 0 for n in names]
                head = counters(root)[1]
                status, _, got = http("POST", self.k.url(path), body=body, headers=headers)
                self.assertEqual(status, 200, got)
                self.assertEqual(counters(root)[1], head + events)
                # The flush counts itself once it has answered its waiters.
                wait_for(lambda: (metric(self.k, names[1]) or 0) > before[1], timeout=10,
                         what="the flush to count its waiter")
                # One flush, which wrote, answered one waiter: the request's.
                after = [metric(self.k, n) or 0 for n in names]
                self.assertEqual([a - b for a, b in zip(after, before)], [1, 1, 1, 1])


class FailingBuffer(unittest.TestCase):
    def test_failed_append_drops_only_that_request(self):
        # Index pages (4 MiB) fit under the limit; data pages (5 MiB), made at
        # the first append, cannot be.
        limit = 4_194_304 + 4096

        def limit_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        # Records stay small: the standard output file is under the same limit.
        k = Kestreld(preexec_fn=limit_files,
                     config_fn=lambda k: k.default_config().replace("log_level: debug", "log_level: error"))
        self.addCleanup(k.close)
        k.wait_listening()
        body = json.dumps({"aa": int(time.time()), "ah": "FR"}).encode()
        dropped = None
        for i in range(3):
            try:
                status, _, _ = http("POST", k.url("/push"), body=body, timeout=10)
                self.assertEqual(status, 200)
            except Exception as e:  # the connection was dropped without a response
                dropped = (i, e)
                break
        self.assertIsNotNone(dropped, "no append failed")
        self.assertIsNone(k.proc.poll())
        self.assertEqual(metric(k, "micro_service_requests_counter"), dropped[0] + 1)
        self.assertEqual(metric(k, "micro_service_active_connections"), 0)
        self.assertEqual(metric(k, "circular_buffer_append_errors"), 1)
        # The server notes the request it dropped, with the reason, at error level.
        self.assertRegex(k.stdout(), r'(?m)^ts=\S+ caller=\S+ level=error err="http: aborted POST /push '
                                     r'from 127\.0\.0\.1:\d+: \S.*(?i:file too large).*" requests=1$')
        self.assertEqual(metric(k, "http_server_requests_aborted"), 1)
        self.assertEqual(metric(k, 'http_push_rejected{reason="aborted"}'), 1)
        # The failed append makes the instance unready, on both listeners.
        for url in (k.url("/ready"), f"http://127.0.0.1:{k.metrics_port}/ready"):
            status, _, answer = http("GET", url)
            self.assertEqual((status, json.loads(answer)), (503, {"ready": False, "reason": "append_failed",
                                                                  "kafka": "reachable"}))
        self.assertRegex(k.stdout(), r'level=error msg="could not append to local queue" '
                                     r'error="fallocate [^"]*/data/page-0.dat: File too large" failures=1')
        # A batch the buffer refuses is dropped the same way, and counted as
        # its events.
        requests = metric(k, "micro_service_requests_counter")
        with self.assertRaises(Exception):
            http("POST", k.url("/push/batch"), body=(body + b"\n") * 3, timeout=10)
        self.assertRegex(k.stdout(), r'err="http: aborted POST /push/batch from 127\.0\.0\.1:\d+: '
                                     r'appended 0 of 3 items: \S.*(?i:file too large).*"')
        self.assertEqual(metric(k, "micro_service_requests_counter"), requests + 3)
        self.assertEqual(metric(k, "micro_service_active_connections"), 0)
        status, _, body = http("GET", k.url("/buffer"))
        self.assertEqual(status, 200)
        k.signal(signal.SIGTERM)
        self.assertEqual(k.wait_exit(), 0)


def event_body(size):
    """A valid event padded with blanks to exactly `size` bytes."""
    body = json.dumps({"aa": int(time.time()), "ah": "padded"}).encode()
    return body + b" " * (size - len(body))


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


class RawClient:
    """One connection to 127.0.0.1; every read gives up after 10 s."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def status(self):
        """The status of the next answer (its whole body is read too), or
        None when the connection ends first."""
        while b"\r\n\r\n" not in self.buf:
            more = self.sock.recv(65536)
            if not more:
                return None
            self.buf += more
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        length = int(re.search(rb"(?im)^content-length: *(\d+)", head).group(1))
        while len(self.buf) < length:
            more = self.sock.recv(65536)
            if not more:
                return None
            self.buf += more
        self.buf = self.buf[length:]
        return int(head.split(b" ")[1])

    def closed(self):
        """True when the server ends the connection within 10 s without
        another byte."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def dribble_until_closed(self, start):
        """Sends `start`, then a byte every 50 ms; True once the server has
        closed the connection without an answer (within 10 s)."""
        self.sock.sendall(start)
        self.sock.settimeout(0.05)
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    self.sock.sendall(b"a")
                    if self.sock.recv(1) == b"":
                        return True
                    return False  # an answer: not what a slow client gets
                except socket.timeout:
                    continue
                except (BrokenPipeError, ConnectionResetError):
                    return True
            return False
        finally:
            self.sock.settimeout(10)


class HostileClients(unittest.TestCase):
    """The main listener's limits, set small in the configuration, and the
    metrics listener's own body limit."""

    LIMIT = 2000

    @classmethod
    def setUpClass(cls):
        cls.k = Kestreld(config_fn=lambda k: k.default_config().replace(
            "  log_level: debug\n",
            f"  log_level: error\n  max_body_bytes: {cls.LIMIT}\n"
            "  read_timeout: 500ms\n  idle_timeout: 500ms\n  write_timeout: 500ms\n"))
        cls.k.wait_listening()
        cls.k.wait_listening(cls.k.metrics_port)

    @classmethod
    def tearDownClass(cls):
        cls.k.close()

    def client(self, port=None):
        c = RawClient(port or self.k.port)
        self.addCleanup(c.close)
        return c

    def test_bodies_past_the_limit_get_413_before_they_are_sent(self):
        head = b"POST /push HTTP/1.1\r\nHost: t\r\n"
        chunked = head + b"Transfer-Encoding: chunked\r\n\r\n"
        half = self.LIMIT // 2
        cases = [
            # (name, what the client sends, status); a refusal comes before
            # the excess bytes are sent.
            ("declared, under", head + b"Content-Length: %d\r\n\r\n" % (self.LIMIT - 1) + event_body(self.LIMIT - 1), 200),
            ("declared, at", head + b"Content-Length: %d\r\n\r\n" % self.LIMIT + event_body(self.LIMIT), 200),
            ("declared, over", head + b"Content-Length: %d\r\n\r\n" % (self.LIMIT + 1), 413),
            ("declared, 63 MB", head + b"Content-Length: 63000000\r\n\r\n", 413),
            ("chunked, under", chunked + chunk(event_body(half)) + chunk(b" " * (half - 1)) + b"0\r\n\r\n", 200),
            ("chunked, at", chunked + chunk(event_body(half)) + chunk(b" " * half) + b"0\r\n\r\n", 200),
            ("chunked, over", chunked + chunk(event_body(half)) + b"%x\r\n" % (half + 1), 413),
        ]
        for name, raw, status in cases:
            with self.subTest(name):
                c = self.client()
                c.send(raw)
                self.assertEqual(c.status(), status)
                if status == 413:
                    self.assertTrue(c.closed())

    def test_metrics_listener_refuses_large_bodies(self):
        c = self.client(self.k.metrics_port)
        c.send(b"POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 65537\r\n\r\n")
        self.assertEqual(c.status(), 413)
        self.assertEqual(http("GET", self.k.metrics_url())[0], 200)

    def test_slow_and_idle_clients_are_closed(self):
        push = b"POST /push HTTP/1.1\r\nHost: t\r\n"
        cases = [
            ("kept-alive connection left idle", lambda c: (
                c.send(push + b"Content-Length: 100\r\n\r\n" + event_body(100)),
                c.status() == 200 and c.closed())[1]),
            ("header sent too slowly", lambda c: c.dribble_until_closed(push + b"X-Slow: ")),
            ("body sent too slowly", lambda c: c.dribble_until_closed(push + b"Content-Length: 1000\r\n\r\n")),
        ]
        for name, closed in cases:
            with self.subTest(name):
                self.assertTrue(closed(self.client()))
        self.assertIsNone(self.k.proc.poll())


class UnusableLimits(unittest.TestCase):
    def test_unusable_limit_stops_start_up(self):
        k = Kestreld(config_fn=lambda k: k.default_config().replace(
            "  log_level: debug\n", "  log_level: debug\n  read_timeout: 30\n"))
        self.addCleanup(k.close)
        self.assertEqual(k.wait_exit(), 2)
        self.assertIn('general.read_timeout must be a span of at least 1ms, written with its unit (30s, 2m), '
                      'not "30"', k.stderr())


if __name__ == "__main__":
    unittest.main()
