"""The whole relay against a Kafka-protocol peer: push over HTTP, read the
topic back with kcat, decode every value with python3-avro; an outage; a
stop with sends in flight; a record too large (set aside) and a refused
topic (kept, paced); an unreachable cluster at start."""

import json
import os
import re
import select
import signal
import struct
import subprocess
import time
import unittest

from avro_decode import decode
from harness import BUILD_DIR, SCHEMA, Kestreld, http, wait_for

PEER = os.path.join(BUILD_DIR, "tools", "kafka-peer")
TOPIC = "events"


class Peer:
    """kafka-peer as a child process, driven through its standard input."""

    def __init__(self, partitions=1):
        self.proc = subprocess.Popen([PEER, "-topic", TOPIC, "-partitions", str(partitions)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.pending = b""
        try:
            self.bootstrap = self._line(10)
            if self._line(10) != "ready":
                raise AssertionError("peer not ready")
        except BaseException:
            self.close()
            raise

    def _line(self, timeout):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise AssertionError("peer did not answer")
            chunk = os.read(fd, 4096)
            if not chunk:
                raise AssertionError("peer exited")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode().strip()

    def command(self, text):
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()
        answer = self._line(10)
        if answer != "ok":
            raise AssertionError(f"{text}: {answer}")

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.proc.stdin.close()
        self.proc.stdout.close()


def consume(bootstrap, timeout=30):
    """Every value of the topic, in offset order, via kcat."""
    out = subprocess.run(["kcat", "-C", "-b", bootstrap, "-t", TOPIC, "-o", "beginning", "-e", "-q",
                          "-f", "%S:%s"], capture_output=True, timeout=timeout, check=True).stdout
    values, i = [], 0
    while i < len(out):
        colon = out.index(b":", i)
        n = int(out[i:colon])
        values.append(out[colon + 1:colon + 1 + n])
        i = colon + 1 + n
    return values


def kafka_config(k, bootstrap, extra=""):
    return k.default_config().replace("kafka:\n  driver: mock\n  topic: events\n", f"""kafka:
  driver: kafka
  topic: {TOPIC}
  brokers: ["{bootstrap}"]
  acks: 1
  queue_buffering_max_ms: 5
  client:
    reconnect.backoff.max.ms: 200
    message.timeout.ms: 3000
    socket.timeout.ms: 3000
{extra}""")


def metric(k, name):
    m = re.search(rf"(?m)^{re.escape(name)} (\S+)$", http("GET", k.metrics_url())[2].decode())
    return float(m.group(1)) if m else None


def buffer_size(k):
    return json.loads(http("GET", k.url("/buffer"))[2])["size"]


def push_events(k, n, tag):
    for i in range(n):
        status, _, body = http("POST", k.url("/push"),
                               body=json.dumps({"aa": int(time.time()), "ab": i, "ah": tag}).encode())
        assert status == 200, body


class Relay(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()
        self.addCleanup(self.peer.close)

    def start(self, extra=""):
        k = Kestreld(config_fn=lambda k: kafka_config(k, self.peer.bootstrap, extra))
        self.addCleanup(k.close)
        k.wait_listening(timeout=30)
        return k

    def delivered(self, tag):
        return sorted(v["ab"] for v in (decode(SCHEMA, d) for d in consume(self.peer.bootstrap)) if v["ah"] == tag)

    def test_every_pushed_event_reaches_kafka(self):
        k = self.start()
        push_events(k, 300, "e2e")
        wait_for(lambda: buffer_size(k) == 0 and metric(k, "kafka_producer_produce_requests") >= 300,
                 timeout=30, what="buffer drained")
        self.assertEqual(self.delivered("e2e"), list(range(300)))
        self.assertEqual(metric(k, "kafka_producer_produce_requests"), 300)
        self.assertEqual(metric(k, "kafka_producer_produce_errors"), 0)
        k.signal(signal.SIGTERM)
        self.assertEqual(k.wait_exit(), 0)
        self.assertIn('msg="0 items left in local queue."', k.stdout())

    def test_outage_keeps_events_until_kafka_returns(self):
        k = self.start()
        self.peer.command("down 1")
        push_events(k, 50, "outage")
        wait_for(lambda: "could not ingest data into Kafka" in k.stdout(), timeout=30, what="failed sends")
        self.peer.command("up 1")
        wait_for(lambda: self.delivered("outage") == list(range(50)), timeout=60, step=0.5,
                 what="all events after the outage")
        wait_for(lambda: buffer_size(k) == 0, timeout=10, what="buffer drained")

    def test_stop_waits_for_sends_in_flight_and_keeps_the_rest(self):
        k = self.start()
        # The peer holds every answer for 1.5 s (less than the stop's 3 s
        # grace): a send that started is in flight for that long.
        self.peer.command("rtt 1 1500")
        push_events(k, 20, "stop")
        self.assertEqual(metric(k, "kafka_producer_produce_requests"), 0, "no send has come back yet")
        k.signal(signal.SIGTERM)
        self.assertEqual(k.wait_exit(timeout=60), 0)
        out = k.stdout()
        left = int(re.search(r'msg="(\d+) items left in local queue\."', out).group(1))
        self.peer.command("rtt 1 0")
        # Nothing had come back when the stop began, yet the sends that had
        # started were delivered and settled before the relay exited: the
        # stop waited for them. Only the rest is left in the buffer.
        self.assertGreater(20 - left, 0, "sends were in flight when the stop began")
        self.assertEqual(len(self.delivered("stop")), 20 - left)
        # What was not delivered is still on disk and goes out after a restart.
        k2 = Kestreld(config_fn=lambda k2: kafka_config(k2, self.peer.bootstrap).replace(
            f"filepath: {k2.path}/buffer", f"filepath: {k.path}/buffer"))
        self.addCleanup(k2.close)
        k2.wait_listening(timeout=30)
        self.assertIn(f'msg="Init queue. {left} items found."', k2.stdout())
        wait_for(lambda: self.delivered("stop") == list(range(20)), timeout=60, step=0.5,
                 what="every event once the restarted relay drained")


def ready(k):
    status, _, body = http("GET", k.url("/ready"))
    return status, json.loads(body)


class Refusals(unittest.TestCase):
    """What Kafka refuses: a record for good (set aside in the rejected
    store, counted, never sent again) and the whole topic (events kept,
    sends paced, /ready says why, one log line per reason per 10 s)."""

    setUp = Relay.setUp
    start = Relay.start
    delivered = Relay.delivered

    def test_a_record_too_large_is_set_aside_and_the_rest_arrive(self):
        k = self.start("    message.max.bytes: 1000\n")
        for reason in ("too_large", "batch_too_large", "invalid_record", "policy_violation"):
            self.assertEqual(metric(k, f'kafka_producer_rejected_records{{reason="{reason}"}}'), 0, reason)
        push_events(k, 5, "small")
        status, _, body = http("POST", k.url("/push"),
                               body=json.dumps({"aa": int(time.time()), "ab": 99, "ah": "x" * 2000}).encode())
        self.assertEqual(status, 200, body)
        push_events(k, 5, "small-after")
        wait_for(lambda: buffer_size(k) == 0 and metric(k, "kafka_producer_produce_requests") >= 11,
                 timeout=30, what="buffer drained")
        self.assertEqual(metric(k, 'kafka_producer_rejected_records{reason="too_large"}'), 1)
        self.assertEqual(self.delivered("small"), list(range(5)))
        self.assertEqual(self.delivered("small-after"), list(range(5)))
        time.sleep(1)
        self.assertEqual(metric(k, "kafka_producer_produce_requests"), 11, "the large record was sent once")
        logs = [n for n in os.listdir(os.path.join(k.path, "buffer", "rejected")) if n.endswith(".log")]
        self.assertEqual(len(logs), 1, logs)
        with open(os.path.join(k.path, "buffer", "rejected", logs[0])) as f:
            kept = [json.loads(line) for line in f]
        self.assertEqual([(r["reason"], r["detail"]) for r in kept], [("too_large", "Broker: Message size too large")])
        self.assertGreater(kept[0]["bytes"], 1000)
        self.assertEqual(k.stdout().count('msg="Kafka refuses a record for good: set aside, not sent again"'), 1)
        self.assertNotIn("could not ingest data into Kafka", k.stdout())

    def test_a_refused_topic_keeps_the_events_paced_and_ready_says_why(self):
        k = self.start()
        self.peer.command("error produce 29 100000")  # TOPIC_AUTHORIZATION_FAILED
        push_events(k, 20, "refused")
        wait_for(lambda: ready(k) == (200, {"ready": True, "kafka": "refusing: Broker: Topic authorization failed"}),
                 timeout=30, what="/ready names the refusal")
        wait_for(lambda: metric(k, "kafka_producer_produce_errors") >= 4, timeout=30, what="refused sends")
        notes = k.stdout().count('error="Broker: Topic authorization failed"')
        # The sends are paced (100 ms doubling), and noted once per 10 s.
        self.assertLessEqual(notes, 2)
        self.assertLess(notes, metric(k, "kafka_producer_produce_errors"))
        self.assertIn('error="Broker: Topic authorization failed" records=1', k.stdout())
        self.assertEqual(buffer_size(k), 20, "every event kept")
        self.peer.command("clear produce")
        wait_for(lambda: self.delivered("refused") == list(range(20)), timeout=60, step=0.5,
                 what="every event once the topic takes them")
        wait_for(lambda: buffer_size(k) == 0, timeout=10, what="buffer drained")
        self.assertEqual(ready(k), (200, {"ready": True, "kafka": "reachable"}))


def topic_records(bootstrap, topic, timeout=30):
    """Every record of the topic as (partition, key or None, value, headers
    text), via kcat, from the start of each partition to its end."""
    out = subprocess.run(["kcat", "-C", "-b", bootstrap, "-t", topic, "-o", "beginning", "-e", "-q",
                          "-f", "%p:%K:%k%S:%s%h\n"], capture_output=True, timeout=timeout, check=True).stdout
    records, i = [], 0
    while i < len(out):
        colon = out.index(b":", i)
        partition = int(out[i:colon])
        i = colon + 1
        fields = []
        for _ in range(2):  # the key, then the value: length, ':', bytes
            colon = out.index(b":", i)
            n = int(out[i:colon])
            fields.append(None if n < 0 else out[colon + 1:colon + 1 + n])
            i = colon + 1 + max(n, 0)
        end = out.index(b"\n", i)
        records.append((partition, fields[0], fields[1], out[i:end].decode()))
        i = end + 1
    return records


def consume_records(bootstrap, timeout=30):
    """Every record of the topic as (key or None, value, headers text), via kcat."""
    return [r[1:] for r in topic_records(bootstrap, TOPIC, timeout)]


class Shaped(unittest.TestCase):
    """A key from an event field, fixed headers and registry framing, as
    registry-aware consumers read them; the buffer keeps bare datums."""

    setUp = Relay.setUp
    start = Relay.start

    EXTRA = """  key_field: ab
  value_format: registry
  schema_id: 4242
  headers:
    source: kestrel
    env: "test"
"""

    def test_records_carry_key_headers_and_framed_values(self):
        k = self.start(self.EXTRA)
        push_events(k, 50, "shaped")
        wait_for(lambda: buffer_size(k) == 0 and metric(k, "kafka_producer_produce_requests") >= 50,
                 timeout=30, what="buffer drained")
        records = consume_records(self.peer.bootstrap)
        self.assertEqual(len(records), 50)
        seen = []
        for key, value, headers in records:
            self.assertEqual(headers, "source=kestrel,env=test")
            magic, schema_id = struct.unpack(">bI", value[:5])
            self.assertEqual((magic, schema_id), (0, 4242))
            event = decode(SCHEMA, value[5:])
            self.assertEqual(event["ah"], "shaped")
            self.assertEqual(key, str(event["ab"]).encode())
            seen.append(event["ab"])
        self.assertEqual(sorted(seen), list(range(50)))

    def test_refused_sends_go_back_to_the_buffer_unframed(self):
        # Kafka down: the items go back through the buffer (the first sends
        # in flight, one per slot, then paced ones); once it is back each
        # arrives framed exactly once (a frame kept in the buffer would show
        # as a second one, and fail to decode).
        k = self.start(self.EXTRA)
        self.peer.command("down 1")
        push_events(k, 20, "cycled")
        wait_for(lambda: metric(k, "kafka_producer_produce_errors") >= 4, timeout=30, what="sends refused")
        self.peer.command("up 1")
        wait_for(lambda: buffer_size(k) == 0, timeout=30, what="buffer drained")
        records = consume_records(self.peer.bootstrap)
        events = [decode(SCHEMA, v[5:]) for _, v, _ in records if v[:5] == struct.pack(">bI", 0, 4242)]
        self.assertEqual(len(events), len(records))
        self.assertEqual(sorted(e["ab"] for e in events if e["ah"] == "cycled"), list(range(20)))


def latency_buckets(k):
    """The delivery latency histogram's cumulative counts by upper bound."""
    text = http("GET", k.metrics_url())[2].decode()
    return {m.group(1): float(m.group(2)) for m in
            re.finditer(r'(?m)^kafka_delivery_latency_seconds_bucket\{le="([^"]+)"\} (\S+)$', text)}


class DeliveryLatency(unittest.TestCase):
    """The delivery latency histogram and the oldest item's age under an
    outage, and the items a start finds left out of the histogram."""

    setUp = Relay.setUp
    start = Relay.start
    delivered = Relay.delivered

    def test_an_outage_moves_the_histogram_and_the_oldest_age(self):
        k = self.start()
        push_events(k, 20, "before")
        wait_for(lambda: buffer_size(k) == 0 and latency_buckets(k).get("+Inf") == 20, timeout=60,
                 what="the first events delivered and counted")
        self.assertEqual(metric(k, "circular_buffer_oldest_item_age_seconds"), 0)
        before = latency_buckets(k)

        self.peer.command("down 1")
        push_events(k, 30, "outage")
        pushed = time.monotonic()
        # The age counts whole seconds from the oldest event's first append:
        # it keeps growing while the events cycle through the buffer.
        wait_for(lambda: metric(k, "circular_buffer_oldest_item_age_seconds") >= 1, timeout=30, what="age 1 s")
        wait_for(lambda: metric(k, "circular_buffer_oldest_item_age_seconds") >= 3, timeout=30, what="age 3 s")
        # Every outage event waits at least 1.2 s from its append (a lower
        # bound only: the wait may be longer, never shorter).
        time.sleep(max(0.0, pushed + 1.2 - time.monotonic()))
        self.peer.command("up 1")
        wait_for(lambda: self.delivered("outage") == list(range(30)), timeout=60, step=0.5,
                 what="every outage event delivered")
        wait_for(lambda: buffer_size(k) == 0, timeout=30, what="buffer drained")
        after = latency_buckets(k)
        self.assertEqual(after["+Inf"] - before["+Inf"], 30, "each delivered event counted once")
        self.assertEqual(after["1"] - before["1"], 0, "none of them within 1 s of its first append")
        self.assertEqual(metric(k, "kafka_delivery_latency_seconds_count"), 50)
        self.assertEqual(metric(k, "circular_buffer_oldest_item_age_seconds"), 0)

    def test_items_found_at_start_are_not_counted(self):
        k = self.start()
        self.peer.command("down 1")
        push_events(k, 10, "left")
        k.signal(signal.SIGTERM)
        self.assertEqual(k.wait_exit(timeout=60), 0)
        self.assertIn('msg="10 items left in local queue."', k.stdout())
        self.peer.command("up 1")

        k2 = Kestreld(config_fn=lambda k2: kafka_config(k2, self.peer.bootstrap).replace(
            f"filepath: {k2.path}/buffer", f"filepath: {k.path}/buffer"))
        self.addCleanup(k2.close)
        k2.wait_listening(timeout=30)
        self.assertIn('msg="Init queue. 10 items found."', k2.stdout())
        push_events(k2, 5, "new")
        wait_for(lambda: sorted(self.delivered("left")) == list(range(10)) and self.delivered("new") == list(range(5)),
                 timeout=60, step=0.5, what="the backlog and the new events delivered")
        wait_for(lambda: buffer_size(k2) == 0, timeout=30, what="buffer drained")
        self.assertEqual(latency_buckets(k2)["+Inf"], 5, "only this process's appends")


class Unreachable(unittest.TestCase):
    def test_unreachable_cluster_stops_start_up(self):
        def config(k):
            return kafka_config(k, "127.0.0.1:1")
        k = Kestreld(config_fn=config)
        self.addCleanup(k.close)
        self.assertEqual(k.wait_exit(timeout=60), 2)
        self.assertTrue(k.stderr().strip(), "no error text")


if __name__ == "__main__":
    unittest.main()
