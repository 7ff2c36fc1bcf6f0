"""Failover replay and the size watchdog, end to end: real failover trees in
a temporary directory, the Kafka peer, the topic read back with kcat and
every value decoded with python3-avro. Each event carries a test tag ("ah")
and a number ("ab"), so deliveries are counted, not guessed."""

import http.client
import json
import os
import re
import signal
import subprocess
import time
import unittest

from avro_decode import decode
from harness import SCHEMA, Kestreld, http as http_request, wait_for
from kafka_test import Peer, buffer_size, consume, kafka_config, metric


def event_line(i, tag):
    return json.dumps({"aa": 1700000000, "ab": i, "ah": tag})


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def tree(root):
    """Every path below root, relative; directories end in "/"."""
    out = []
    for dirpath, dirs, files in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for d in dirs:
            out.append(os.path.normpath(os.path.join(rel, d)) + "/")
        for f in files:
            out.append(os.path.normpath(os.path.join(rel, f)))
    return sorted(out)


def config(k, bootstrap, batch=10, concurrency=2, permit=None, threshold=0, root=None, buffer=None,
           limit=None, message_timeout_ms=None, subscribers=None):
    text = kafka_config(k, bootstrap)
    block = f"failover:\n  directory: {root or k.path + '/failover'}\n  batch_size: {batch}\n  concurrency: {concurrency}\n"
    if permit is not None:
        block += f"  permit_errors: {'true' if permit else 'false'}\n  error_threshold: {threshold}\n"
    default = f"failover:\n  directory: {k.path}/failover\n  batch_size: 100\n  concurrency: 2\n"
    assert default in text
    text = text.replace(default, block)
    if buffer:
        text = text.replace(f"filepath: {k.path}/buffer", f"filepath: {buffer}")
    if limit is not None:
        text = text.replace("items_soft_limit: 1000000", f"items_soft_limit: {limit}")
    if message_timeout_ms is not None:
        text = text.replace("message.timeout.ms: 3000", f"message.timeout.ms: {message_timeout_ms}")
    if subscribers is not None:
        text = text.replace("subscriber_concurrency: 4", f"subscriber_concurrency: {subscribers}")
    return text


def naming_clean(exposition):
    """promtool's findings on the exposition, less the naming lints that the
    service's fixed metric names trip (dashboards depend on them)."""
    out = subprocess.run(["promtool", "check", "metrics"], input=exposition, capture_output=True, timeout=30)
    naming = ('should have "_total" suffix', "metric name should not include type 'counter'",
              'use base unit "bytes" instead of "megabytes"')
    problems = [l for l in (out.stdout + out.stderr).decode().splitlines()
                if l.strip() and not any(n in l for n in naming)]
    return problems, out.returncode


class FailoverReplay(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()
        self.addCleanup(self.peer.close)

    def start(self, prepare=None, **options):
        """kestreld against the peer; prepare(k) builds the failover tree
        before the process starts (the first pass runs at start-up)."""
        def config_fn(k):
            if prepare:
                prepare(k)
            return config(k, self.peer.bootstrap, **options)
        k = Kestreld(config_fn=config_fn)
        self.addCleanup(k.close)
        k.wait_listening(timeout=30)
        return k

    def delivered(self, tag):
        """The "ab" of every value with this tag in the topic, in offset order."""
        return [v["ab"] for v in (decode(SCHEMA, d) for d in consume(self.peer.bootstrap)) if v["ah"] == tag]

    def wait_delivered(self, tag, want, timeout=30):
        return wait_for(lambda: (lambda got: got if set(got) >= set(want) else None)(self.delivered(tag)),
                        timeout=timeout, step=0.5, what=f"every {tag} event in Kafka")

    def test_a_file_is_replayed_whole_and_removed_with_its_directory(self):
        def prepare(k):
            write(f"{k.path}/failover/x/fail.json", "".join(event_line(i, "whole") + "\n" for i in range(25)))
        k = self.start(prepare, batch=10, concurrency=3)
        wait_for(lambda: "Finished file" in k.stdout(), timeout=30, what="the file finished")
        claimed = re.search(r'msg="renamed \S+/x/fail\.json to (\S+/processing-\d+\.json)\. Starting', k.stdout()).group(1)
        self.assertEqual(os.path.dirname(claimed), f"{k.path}/failover")
        for n in (10, 20, 25):
            self.assertIn(f'msg="Processed {claimed} up to line {n}"', k.stdout())
        self.assertEqual(sorted(self.wait_delivered("whole", range(25))), list(range(25)))  # each once
        wait_for(lambda: tree(f"{k.path}/failover") == [], timeout=5, what="file, record and directory removed")

        # The failover metrics in the exposition.
        body = http_request("GET", k.metrics_url())[2]
        self.assertEqual(metric(k, "monitoring_loop_failover_checks"), 1)
        self.assertEqual(metric(k, "monitoring_loop_failover_check_errors"), 0)
        problems, status = naming_clean(body)
        self.assertEqual(problems, [])
        self.assertIn(status, (0, 3))

        k.signal(signal.SIGTERM)
        self.assertEqual(k.wait_exit(), 0)
        out = k.stdout()
        self.assertLess(out.index('msg="failover monitor stop has been requested"'),
                        out.index("Circular Buffer shutdown complete"))
        self.assertLess(out.index('msg="check size stop has been requested"'),
                        out.index("Circular Buffer shutdown complete"))

    def test_more_slots_than_a_batch_and_than_the_file(self):
        """failover.concurrency 10,000 over batches of 10 in a file of 25 lines:
        the whole file is in flight at once (slow answers hold it there), the
        batches are still reported in order, and the slots cost no thread."""
        n = 25

        def prepare(k):
            write(f"{k.path}/failover/x/fail.json", "".join(event_line(i, "wide") + "\n" for i in range(n)))
        self.peer.command("rtt 1 300")
        k = self.start(prepare, batch=10, concurrency=10000)

        def threads():
            with open(f"/proc/{k.proc.pid}/status") as f:
                return int(re.search(r"(?m)^Threads:\s+(\d+)", f.read()).group(1))
        during = 0
        deadline = time.monotonic() + 30
        while "Finished file" not in k.stdout():
            self.assertLess(time.monotonic(), deadline, "the file did not finish")
            if "Starting to process" in k.stdout():
                during = max(during, threads())
            time.sleep(0.02)
        self.assertEqual(re.findall(r'msg="Processed \S+ up to line (\d+)"', k.stdout()), ["10", "20", "25"])
        self.assertEqual(sorted(self.wait_delivered("wide", range(n))), list(range(n)))  # each once
        # At most the replay's sender and recorder beside the threads the
        # service keeps, whatever the concurrency.
        self.assertLessEqual(during, threads() + 2)

    def test_unparsable_lines_land_in_the_parsing_error_file(self):
        lines = [event_line(0, "parse"), "bad one", event_line(1, "parse"), '{"aa":"x"}', "",
                 "third bad\r", event_line(2, "parse"), "{"]
        cases = [
            # (permit_errors, error_threshold, the parsing-error file)
            (False, 0, 'bad one\n{"aa":"x"}\nthird bad\n{\n'),
            (True, 2, "third bad\n{\n"),
        ]
        for permit, threshold, want in cases:
            with self.subTest(permit=permit, threshold=threshold):
                def prepare(k):
                    write(f"{k.path}/failover/some/x/fail.json", "\n".join(lines) + "\n")
                k = self.start(prepare, batch=100, permit=permit, threshold=threshold)
                wait_for(lambda: "Finished file" in k.stdout(), timeout=30, what="the file finished")
                with open(f"{k.path}/failover/parsing_error/x-parsing_error.json", "rb") as f:
                    self.assertEqual(f.read().decode(), want)
                self.assertEqual(k.stdout().count('msg="failed to unmarshal '), 4)
                k.signal(signal.SIGTERM)
                self.assertEqual(k.wait_exit(), 0)
        self.assertEqual(sorted(self.delivered("parse")), [0, 0, 1, 1, 2, 2])  # once per run

    def test_tidy_up(self):
        def prepare(k):
            root = f"{k.path}/failover"
            write(f"{root}/notes.txt", "stray")
            write(f"{root}/keep.json", "kept")
            write(f"{root}/outer/inner/fail.json", event_line(7, "tidy") + "\n")
            write(f"{root}/outer/junk.tmp", "stray")
            write(f"{root}/parsing_error/old.txt", "left alone")
        k = self.start(prepare)
        # The walk meets keep.json, notes.txt, outer, outer/inner, outer/junk.tmp, parsing_error.
        wait_for(lambda: f'msg="Removed path {k.path}/failover/outer/junk.tmp"' in k.stdout(), timeout=30,
                 what="the pass")
        self.assertEqual(tree(f"{k.path}/failover"), ["keep.json", "outer/", "parsing_error/", "parsing_error/old.txt"])
        self.assertIn(f'msg="fail.json not found in dir {k.path}/failover/outer"', k.stdout())
        self.assertIn(f'could not remove {k.path}/failover/outer path: remove {k.path}/failover/outer: directory not empty',
                      k.stdout())
        self.assertEqual(self.wait_delivered("tidy", [7]), [7])

    def test_kafka_down_during_a_replay(self):
        n = 20

        def prepare(k):
            write(f"{k.path}/failover/x/fail.json", "".join(event_line(i, "down") + "\n" for i in range(n)))
        # Slow answers keep the first sends in flight until the broker is down.
        self.peer.command("rtt 1 500")
        k = self.start(prepare, batch=10, concurrency=10, permit=True, threshold=1, message_timeout_ms=1500)
        wait_for(lambda: "Starting to process" in k.stdout(), timeout=30, what="the replay")
        self.peer.command("down 1")
        wait_for(lambda: "Finished file" in k.stdout(), timeout=60, what="the replay to end")
        # Tolerated or not, every refused event is reported and lands in the buffer.
        refused = k.stdout().count('msg="could not process line {')
        self.assertGreater(refused, 0)
        self.assertGreaterEqual(metric(k, "circular_buffer_append_requests"), refused)
        self.assertEqual(metric(k, "monitoring_loop_failover_check_errors"), 0)
        self.peer.command("rtt 1 0")
        self.peer.command("up 1")
        got = self.wait_delivered("down", range(n), timeout=60)
        self.assertEqual(set(got), set(range(n)))
        wait_for(lambda: buffer_size(k) == 0, timeout=30, what="buffer drained")

    def interrupted(self, signo):
        """Stops (SIGTERM) or kills (SIGKILL) the service in the middle of a
        large claimed file, restarts it on the same directories and returns
        the delivered numbers, the batch size and the concurrency."""
        n, batch, concurrency = 2000, 100, 4

        def prepare(k):
            write(f"{k.path}/failover/big/fail.json", "".join(event_line(i, "big") + "\n" for i in range(n)))
        self.peer.command("rtt 1 20")
        k = self.start(prepare, batch=batch, concurrency=concurrency)

        def progress():
            done = [int(x) for x in re.findall(r'msg="Processed \S+ up to line (\d+)"', k.stdout())]
            return max(done, default=0)
        wait_for(lambda: progress() >= 300, timeout=60, what="some batches")
        k.signal(signo)
        status = k.wait_exit(timeout=30)
        self.assertEqual(status, 0 if signo == signal.SIGTERM else -signal.SIGKILL)
        self.assertLess(progress(), n, "the file finished before the interruption")
        left = [p for p in tree(f"{k.path}/failover") if re.fullmatch(r"processing-\d+\.json", p)]
        self.assertEqual(len(left), 1, tree(f"{k.path}/failover"))

        self.peer.command("rtt 1 0")
        k2 = self.start(batch=batch, concurrency=concurrency, root=f"{k.path}/failover", buffer=f"{k.path}/buffer")
        wait_for(lambda: "Finished file" in k2.stdout(), timeout=60, what="the resumed file to finish")
        self.assertIn(f'msg="resuming {k.path}/failover/{left[0]} from line ', k2.stdout())
        got = self.wait_delivered("big", range(n), timeout=60)
        wait_for(lambda: tree(f"{k.path}/failover") == [], timeout=5, what="the tree emptied")
        return got, batch, concurrency

    def test_sigterm_in_the_middle_of_a_large_file(self):
        got, _, _ = self.interrupted(signal.SIGTERM)
        self.assertEqual(set(got), set(range(2000)))
        # The batch in progress ends and is recorded before the hand-over.
        self.assertEqual(len(got) - 2000, 0, "duplicates")

    def test_sigkill_in_the_middle_of_a_large_file(self):
        got, batch, concurrency = self.interrupted(signal.SIGKILL)
        self.assertEqual(set(got), set(range(2000)))
        duplicates = len(got) - 2000
        print(f"SIGKILL mid-file: {duplicates} duplicates of 2000 lines", flush=True)
        # At most the batch that was cut and the sends in flight: the next
        # batch's first sends may leave while the last ones of the batch
        # before are still on their way.
        self.assertLessEqual(duplicates, batch + concurrency)


class SizeWatchdog(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()
        self.addCleanup(self.peer.close)

    def test_a_full_buffer_stops_the_service_and_a_restart_drains_it(self):
        limit = 1000
        k = Kestreld(config_fn=lambda k: config(k, self.peer.bootstrap, limit=limit, message_timeout_ms=1500))
        self.addCleanup(k.close)
        k.wait_listening(timeout=30)
        self.peer.command("down 1")

        # Push until the service stops taking events; count what it accepted.
        accepted = []
        conn = http.client.HTTPConnection("127.0.0.1", k.port, timeout=10)
        deadline = time.monotonic() + 60
        i = 0
        while time.monotonic() < deadline:
            try:
                conn.request("POST", "/push", body=event_line(i, "limit"))
                resp = conn.getresponse()
                resp.read()
                if resp.status == 200:
                    accepted.append(i)
            except (OSError, http.client.HTTPException):
                if k.proc.poll() is not None or i > 3 * limit:
                    break
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", k.port, timeout=10)
            i += 1
        conn.close()
        self.assertEqual(k.wait_exit(timeout=30), 0)
        out = k.stdout()
        self.assertRegex(out, r'level=error msg="local queue reached size limit: \d+"')
        left = int(re.search(r'msg="(\d+) items left in local queue\."', out).group(1))
        self.assertGreaterEqual(left, limit)
        self.assertGreaterEqual(left, len(accepted))

        # Restarted above the limit with Kafka back: room is made, the buffer
        # drains, the limit goes back, and every accepted event is in Kafka.
        self.peer.command("up 1")
        k2 = Kestreld(config_fn=lambda k2: config(k2, self.peer.bootstrap, limit=limit, buffer=f"{k.path}/buffer",
                                                  subscribers=64))
        self.addCleanup(k2.close)
        k2.wait_listening(timeout=30)
        self.assertIn(f'msg="Init queue. {left} items found."', k2.stdout())
        # The watchdog runs on its own thread, so its first record may follow the listener's.
        wait_for(lambda: f'msg="queue size limit temporarily adjusted to {left + 1000}"' in k2.stdout(),
                 timeout=15, what="the limit raised for the start")
        wait_for(lambda: f'msg="queue size limit switched back to config value {limit}"' in k2.stdout(),
                 timeout=60, what="the limit switched back")
        got = wait_for(lambda: (lambda g: g if len(set(g)) >= left else None)(
            [v["ab"] for v in (decode(SCHEMA, d) for d in consume(self.peer.bootstrap)) if v["ah"] == "limit"]),
            timeout=60, step=0.5, what="the buffer delivered")
        self.assertTrue(set(accepted) <= set(got))
        self.assertEqual(len(set(got)), left)
        k2.signal(signal.SIGTERM)
        self.assertEqual(k2.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
