"""No acknowledged event is lost: SIGKILL at random moments under load, an
orderly stop while Kafka is down (and a SIGKILL during it), and a full disk
while Kafka is down. Every event is numbered; what reached Kafka is read
back with kcat and decoded with python3-avro, and counted."""

import json
import os
import random
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import crash_loop
from avro_decode import decoder
from harness import SCHEMA, Kestreld, http, wait_for
from kafka_test import TOPIC, Peer, kafka_config, metric

SLOTS = 1000


def numbers(bootstrap, tag, partitions=1):
    """The event numbers of `tag` in the topic, one entry per copy; raises on
    a value that does not decode or does not match its number."""
    decode = decoder(SCHEMA)
    found = []
    for p in range(partitions):
        out = subprocess.run(["kcat", "-C", "-b", bootstrap, "-t", TOPIC, "-p", str(p), "-o", "beginning",
                              "-e", "-q", "-f", "%S:%s"], capture_output=True, timeout=120, check=True).stdout
        i = 0
        while i < len(out):
            colon = out.index(b":", i)
            size = int(out[i:colon])
            v = decode(out[colon + 1:colon + 1 + size])
            i = colon + 1 + size
            if v["ah"] != tag:
                continue
            if v["ai"] != crash_loop.check_text(v["ab"]):
                raise AssertionError(f"event {v['ab']} changed: {v['ai']}")
            found.append(v["ab"])
    return found


def event(n, tag, pad=0):
    return json.dumps({"aa": int(time.time()), "ab": n, "ah": tag, "ai": crash_loop.check_text(n),
                       "ao": "p" * pad}).encode()


def push(k, first, count, tag, pad=0):
    """Pushes events first..first+count-1; the numbers answered 200."""
    acked = []
    for n in range(first, first + count):
        try:
            status, _, _ = http("POST", k.url("/push"), body=event(n, tag, pad), timeout=10)
        except OSError:  # the request was dropped without an answer
            continue
        if status == 200:
            acked.append(n)
    return acked


def start(peer, buffer_dir, message_timeout=True, level="info"):
    def config(k):
        text = kafka_config(k, peer.bootstrap)
        if not message_timeout:  # the client's own bound on a record's life (40 s)
            text = text.replace("    message.timeout.ms: 3000\n", "")
        text = text.replace("subscriber_concurrency: 4", f"subscriber_concurrency: {SLOTS}")
        text = text.replace("log_level: debug", f"log_level: {level}")
        return text.replace(f"filepath: {k.path}/buffer", f"filepath: {buffer_dir}")
    k = Kestreld(config_fn=config)
    k.wait_listening(timeout=60)
    return k


class CrashLoop(unittest.TestCase):
    def test_sigkill_at_random_moments_loses_no_acknowledged_event(self):
        seed = random.randrange(1 << 30)
        report = crash_loop.run(kills=20, seed=seed, slots=SLOTS, say=None)
        print(f"\ncrash loop (seed {seed}): {json.dumps(report)}", flush=True)
        self.assertGreater(report["acknowledged"], 1000, report)
        self.assertGreater(report["acknowledged_in_batches"], 500, report)
        self.assertEqual(report["corrupted"], 0, report)
        self.assertEqual(report["lost"], 0, report)
        # Each kill repeats what Kafka stored from the oldest open send on;
        # with this prompt peer that is at most the sends in flight and one.
        self.assertLessEqual(report["duplicated"], report["kills"] * (SLOTS + 1), report)


class Stop(unittest.TestCase):
    """Kafka down, 1,500 events waiting (1,000 of them in flight with the
    client's own 40 s timeout, one held for a slot): the stop is bounded and
    a restart with Kafka back delivers every one."""

    def test_stop_with_kafka_down(self):
        cases = [
            # (name, seconds into the stop at which SIGKILL comes, or None)
            ("sigterm", None),
            ("sigkill during the stop", (0.1, 3.5)),
        ]
        for name, kill_within in cases:
            with self.subTest(name):
                self.check_stop(name.replace(" ", "-"), kill_within)

    def check_stop(self, tag, kill_within):
        peer = Peer()
        self.addCleanup(peer.close)
        work = tempfile.TemporaryDirectory(prefix="kestreld-stop-")
        self.addCleanup(work.cleanup)
        buffer_dir = os.path.join(work.name, "buffer")
        k = start(peer, buffer_dir, message_timeout=False)
        self.addCleanup(k.close)
        peer.command("down 1")
        acked = push(k, 0, 1500, tag)
        self.assertEqual(len(acked), 1500)
        time.sleep(1)  # the sends are in flight, the delivery task waits for a slot

        began = time.monotonic()
        k.signal(signal.SIGTERM)
        if kill_within is None:
            self.assertEqual(k.wait_exit(timeout=30), 0, k.stderr())
            took = time.monotonic() - began
            print(f"\nstop with Kafka down: exit 0 after {took:.2f} s", flush=True)
            self.assertLess(took, 10)
            out = k.stdout()
            self.assertRegex(out, r'msg="\d+ sends still open after 3s: given up, their events stay in the '
                                  r'local queue for the next start"')
            self.assertIn('msg="1500 items left in local queue."', out)
            self.assertIn("Circular Buffer shutdown complete", out)
            self.assertNotIn("could not ingest data into Kafka", out)
        else:
            time.sleep(random.uniform(*kill_within))
            k.kill()

        peer.command("up 1")
        k2 = start(peer, buffer_dir)
        self.addCleanup(k2.close)
        self.assertIn('msg="Init queue. 1500 items found."', k2.stdout())
        wait_for(lambda: set(numbers(peer.bootstrap, tag)) >= set(acked), timeout=120, step=1,
                 what="every event after the restart")
        copies = numbers(peer.bootstrap, tag)
        print(f"{tag}: {len(acked)} acknowledged, {len(set(acked) - set(copies))} lost, "
              f"{len(copies) - len(set(copies))} duplicated", flush=True)
        k2.signal(signal.SIGTERM)
        self.assertEqual(k2.wait_exit(), 0)


def ready(k):
    status, _, body = http("GET", k.url("/ready"))
    return status, json.loads(body)


class Readiness(unittest.TestCase):
    """Kafka down leaves the instance ready, and the probe says so; a buffer
    at 90 % of buffer.items_soft_limit makes it unready; Kafka back drains
    it and makes it ready again."""

    LIMIT = 200

    def test_kafka_down_then_a_buffer_near_its_limit(self):
        peer = Peer()
        self.addCleanup(peer.close)
        # Four slots: at most four items in flight, so a send that Kafka
        # refuses and the buffer takes back adds at most four to the size.
        k = Kestreld(config_fn=lambda k: kafka_config(k, peer.bootstrap).replace(
            "items_soft_limit: 1000000", f"items_soft_limit: {self.LIMIT}"))
        self.addCleanup(k.close)
        k.wait_listening(timeout=60)
        self.assertEqual(ready(k), (200, {"ready": True, "kafka": "reachable"}))

        peer.command("down 1")
        acked = push(k, 0, 10, "ready")
        wait_for(lambda: ready(k) == (200, {"ready": True, "kafka": "unreachable"}), timeout=60, step=0.2,
                 what="the probe to report Kafka unreachable")
        near = self.LIMIT - self.LIMIT // 10
        acked += push(k, 10, near - 11, "ready")
        self.assertEqual(ready(k), (200, {"ready": True, "kafka": "unreachable"}))
        acked += push(k, near - 1, 1, "ready")
        self.assertEqual(len(acked), near)
        self.assertEqual(ready(k), (503, {"ready": False, "reason": "near_soft_limit", "kafka": "unreachable"}))

        peer.command("up 1")
        wait_for(lambda: ready(k) == (200, {"ready": True, "kafka": "reachable"}), timeout=120, step=0.5,
                 what="the buffer to drain into Kafka")
        wait_for(lambda: set(numbers(peer.bootstrap, "ready")) >= set(acked), timeout=120, step=1,
                 what="every event in Kafka")
        k.signal(signal.SIGTERM)
        self.assertEqual(k.wait_exit(), 0)


class DiskFull(unittest.TestCase):
    """A 19 MiB file system holds the buffer's two first index pages (4 MiB
    each) and two data pages (5 MiB each), about 10 MB of events. Kafka goes
    down for longer than the message timeout while pushes fill it; then
    Kafka comes back."""

    PARTITIONS = 8  # the peer keeps about 5 MB per partition
    PAD = 2000      # bytes of padding per event: the disk fills within seconds

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root; run the suite as root for the disk-full test")
        self.work = tempfile.TemporaryDirectory(prefix="kestreld-full-")
        self.addCleanup(self.work.cleanup)
        self.mount = os.path.join(self.work.name, "fs")
        os.mkdir(self.mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=19m", "tmpfs", self.mount], check=True, timeout=30)
        self.addCleanup(subprocess.run, ["umount", "-l", self.mount], timeout=30)

    def test_full_disk_with_kafka_down_keeps_every_event_and_recovers(self):
        peer = Peer(partitions=self.PARTITIONS)
        self.addCleanup(peer.close)
        k = start(peer, os.path.join(self.mount, "buffer"))
        self.addCleanup(k.close)
        peer.command("down 1")
        down_at = time.monotonic()

        # Four pushers until appends have failed for three seconds in a row,
        # and the message timeout (3 s) has long passed.
        acked, lock, stop = [], threading.Lock(), threading.Event()
        last_ok = [time.monotonic()]
        counter = iter(range(10**9))

        def pusher():
            while not stop.is_set():
                with lock:
                    n = next(counter)
                got = push(k, n, 1, "full", self.PAD)
                with lock:
                    acked.extend(got)
                    if got:
                        last_ok[0] = time.monotonic()
                if not got:
                    time.sleep(0.05)
        threads = [threading.Thread(target=pusher) for _ in range(4)]
        for t in threads:
            t.start()
        try:
            wait_for(lambda: time.monotonic() - last_ok[0] > 3 and time.monotonic() - down_at > 8,
                     timeout=120, step=0.2, what="the disk to fill")
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=30)
        self.assertGreater(len(acked), 1000)
        self.assertGreater(metric(k, "circular_buffer_append_errors"), 0)
        wait_for(lambda: "could not send data back to local queue" in k.stdout(), timeout=60, step=0.5,
                 what="a refused send that the full disk cannot take back")
        self.assertIsNone(k.proc.poll(), "the relay must stay up")
        # Appends fail: unready, and Kafka is reported down.
        wait_for(lambda: not push(k, 10**9, 1, "probe", self.PAD) and ready(k) == (
                     503, {"ready": False, "reason": "append_failed", "kafka": "unreachable"}),
                 timeout=30, step=0.2, what="/ready to report the failing appends")
        out = k.stdout()
        self.assertRegex(out, r'level=error msg="could not append to local queue" '
                              r'error="fallocate [^"]*: No space left on device" failures=\d+')
        # Rate-limited: far fewer records than failed appends.
        records = len(re.findall(r'msg="could not append to local queue"', out))
        self.assertLess(records, metric(k, "circular_buffer_append_errors"))

        peer.command("up 1")
        wait_for(lambda: json.loads(http("GET", k.url("/buffer"))[2])["size"] == 0, timeout=180, step=0.5,
                 what="the buffer to drain")
        # Collection (every 5 s) frees the delivered pages: new pushes fit again.
        after = []
        wait_for(lambda: after.extend(push(k, 10**6 + len(after), 1, "full", self.PAD)) or len(after) >= 1,
                 timeout=30, step=0.5, what="an append after the drain")
        after.extend(push(k, 10**6 + len(after), 499, "full", self.PAD))
        self.assertEqual(len(after), 500)
        wait_for(lambda: json.loads(http("GET", k.url("/buffer"))[2])["size"] == 0, timeout=60, step=0.5,
                 what="the buffer to drain again")
        self.assertIsNone(k.proc.poll())
        wait_for(lambda: ready(k) == (200, {"ready": True, "kafka": "reachable"}), timeout=30, step=0.5,
                 what="ready again once appends succeed")

        copies = numbers(peer.bootstrap, "full", self.PARTITIONS)
        delivered = set(copies)
        lost = sorted(set(acked + after) - delivered)
        print(f"\ndisk full: {len(acked)} acknowledged before the disk filled, "
              f"{int(metric(k, 'circular_buffer_append_errors'))} appends refused, {len(after)} after the drain, "
              f"{len(lost)} lost, {len(copies) - len(delivered)} duplicated", flush=True)
        self.assertEqual(lost, [])
        k.signal(signal.SIGTERM)
        self.assertEqual(k.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
