"""POST /push and /buffer over real HTTP: the response table, what lands in
the buffer files, the oversize refusal and a failing buffer."""

import json
import os
import re
import resource
import signal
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


class Push(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.k = Kestreld()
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
        ]
        for method, body, status, ctype, expected in cases:
            with self.subTest(method=method, body=body):
                got_status, got_ctype, got_body = self.push(body, method)
                self.assertEqual((got_status, got_ctype), (status, ctype), got_body)
                if callable(expected):
                    self.assertTrue(expected(json.loads(got_body)["context"]), got_body)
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
        decoded = decode(SCHEMA, datum)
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


class EncodingRefused(unittest.TestCase):
    def test_event_the_schema_refuses_is_logged_and_dropped(self):
        def config(k):
            schema = os.path.join(k.path, "int.avsc")
            with open(schema, "w") as f:
                json.dump({"type": "record", "name": "E", "fields": [{"name": "aa", "type": "int"}]}, f)
            return k.default_config().replace(SCHEMA, schema)

        k = Kestreld(config_fn=config)
        self.addCleanup(k.close)
        k.wait_listening()
        status, _, body = http("POST", k.url("/push"), body=b'{"aa":4294967296}')
        self.assertEqual((status, body), (200, b'{"context":"message was sent successfully"}\n'))
        wait_for(lambda: "can not encode event into Avro" in k.stdout(), timeout=5, what="encode error")
        self.assertRegex(k.stdout(), r'system=streamer level=error msg="can not encode event into Avro" error=')
        _, head, _ = counters(os.path.join(k.path, "buffer"))
        self.assertEqual(head, 0)
        self.assertEqual(metric(k, "micro_service_requests_counter"), 1)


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
        self.assertRegex(k.stdout(), r'level=error msg="could not append to local queue" '
                                     r'error="fallocate [^"]*/data/page-0.dat: File too large" failures=1')
        status, _, body = http("GET", k.url("/buffer"))
        self.assertEqual(status, 200)
        k.signal(signal.SIGTERM)
        self.assertEqual(k.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
