"""The relay under faults of a real 3-node Apache Kafka cluster: every event
answered 200 reaches the topic. One cluster (tools/kafka_cluster.py) serves
each test class, whole again before each case; each case has a topic of its own (6 partitions, 3 replicas,
min.insync.replicas 2) and a kestreld with acks -1 and the producer's own
timeouts, while a pusher (crash_loop.py's, on four connections, two of them
in batches) pushes numbered events through the fault and records each
number answered 200. Then the buffer must drain, every partition is read
back with kcat, each value decoded with python3-avro and checked against
its number, and no acknowledged number may be missing. Duplicates are
allowed (at-least-once) and printed with the sends that failed, their
source: a send whose record the leader had written but not yet had copied
when the fault struck outlives its 40 s in the client and goes back to the
buffer; the first copy is committed once the replicas return, the second
is the buffer's. (kestreld killed: what was delivered and not yet settled
is sent again at the next start.)

The cases: a partition's leader killed and restarted, then another's; a
node stopped (SIGSTOP) longer than the producer's 10 s request timeout;
two nodes down at once, so that no write can reach min.insync.replicas
and the events wait in the buffer; the whole cluster down and started
again on its data; kestreld itself killed at random moments. Besides, as a
measurement only, the leader kill with acks 1, which may lose events the
leader had answered before its followers copied them.

Without java or the broker's jars (scripts/bootstrap fetches them) the
module is skipped.

    /usr/bin/python3 tests/realkafka_faults_test.py measure [--rounds N] [--acks A ...]
        the leader kill as a measurement: a report per round and acks value
"""

import argparse
import json
import os
import random
import re
import sys
import tempfile
import time
import unittest

import crash_loop
import realkafka
from harness import http, wait_for
from kafka_test import buffer_size, metric

CONNECTIONS = 4
# The pusher's wait after each request: a few thousand events a second,
# enough to have sends in flight at every fault and few enough to decode.
PAUSE = 0.01
# The producer's request timeout and a record's life in the client
# (internal/producer/kafka/options.cpp: four request timeouts).
REQUEST_TIMEOUT = 10.0
RECORD_LIFE = 40.0
# A record's life in the client (four request timeouts) plus the retries
# and the re-appended copies' sends: what the buffer may take to drain
# after the cluster came back.
DRAIN_TIMEOUT = 180.0


def failures(k):
    """{error text: records} of the sends kestreld logged as failed (a
    cluster-wide refusal is one record per period with its count)."""
    found = {}
    for line in k.stdout().splitlines():
        if 'msg="could not ingest data into Kafka"' in line:
            m = re.search(r'error="([^"]*)"', line)
            text = m.group(1) if m else line[-80:]
            records = re.search(r"\brecords=(\d+)", line)
            found[text] = found.get(text, 0) + (int(records.group(1)) if records else 1)
    return found


class CaseRun:
    """One case: a topic, a kestreld on it, a pusher; then the count."""

    def __init__(self, test, name, acks=-1):
        self.cluster = test.cluster
        self.topic = f"{name}-{random.randrange(1 << 30)}"
        realkafka.create_topic(self.cluster, self.topic)
        self.work = tempfile.TemporaryDirectory(prefix="kestreld-faults-")
        test.addCleanup(self.work.cleanup)
        self.test, self.acks = test, acks
        self.k = realkafka.start_relay(self.cluster.bootstrap, self.topic, acks=acks)
        self.buffer_dir = os.path.join(self.k.path, "buffer")
        test.addCleanup(self.k.close)
        self.k.wait_listening(timeout=30)
        self.restarts = 0
        self.pusher = crash_loop.Pusher(self.k.port, os.path.join(self.work.name, "acks"), CONNECTIONS, PAUSE)
        test.addCleanup(self.pusher.close)
        self.started = time.monotonic()
        self.peak = 0

    def buffered(self):
        return buffer_size(self.k)

    def revive(self):
        """A kestreld that stopped because its producer met a fatal error
        (librdkafka's idempotent producer can lose its sequence when the
        whole cluster restarts) ends with status 2, as a service manager that
        restarts failed services needs; started again here on the same buffer
        and port, as that manager would. False while it runs."""
        k = self.k
        if k.proc.poll() is None:
            return False
        self.test.assertEqual(k.proc.returncode, 2, self.state())
        self.test.assertIn("stopped because the Kafka producer could send no more", k.stderr())
        self.restarts += 1
        self.k = realkafka.start_relay(self.cluster.bootstrap, self.topic, port=k.port, acks=self.acks,
                                       buffer_dir=self.buffer_dir)
        self.test.addCleanup(self.k.close)
        self.k.wait_listening(timeout=30)
        return True

    def wait_acks(self, more, timeout):
        """The pusher's wait_acks, reviving kestreld whenever it stopped."""
        target = self.pusher.count() + more
        wait_for(lambda: self.revive() and False or self.pusher.count() >= target, timeout=timeout, step=0.2,
                 what=f"{target} acknowledged events")

    def state(self):
        """kestreld's state, for a failure to name: running or its exit, the
        buffer, its last warnings and errors."""
        k = self.k
        if k.proc.poll() is not None:
            head = f"kestreld exited with {k.proc.returncode}: {k.stderr()[-1500:]}"
        else:
            head = f"kestreld runs, {self.buffered()} events buffered, ready: {http('GET', k.url('/ready'))[2]!r}"
        notes = [line[:300] for line in k.stdout().splitlines() if "level=error" in line or "level=warn" in line]
        return head + "\nits last warnings and errors:\n" + "\n".join(notes[-25:])

    def outage(self, seconds):
        """Holds a fault for `seconds` under load: pushes are still answered,
        the events wait in the buffer, which must grow."""
        low = self.buffered()
        wait_for(lambda: self.buffered() > low + 5000, timeout=60, step=0.2, what="the buffer to grow")
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.peak = max(self.peak, self.buffered())
            time.sleep(0.5)

    def finish(self, name):
        """Stops the pusher, waits for the buffer to drain and every
        acknowledged event's send to settle, reads the topic; the report."""
        acked = self.pusher.stop()

        def settled():
            if self.revive():
                return False
            k = self.k
            delivered = metric(k, "kafka_producer_produce_requests") - metric(k, "kafka_producer_produce_errors")
            # A process started again counts only what its buffer held.
            return buffer_size(k) == 0 and (self.restarts > 0 or delivered >= len(acked))
        wait_for(settled, timeout=DRAIN_TIMEOUT, step=0.5, what=f"the buffer drained, {len(acked)} sends settled")
        k = self.k
        reader = crash_loop.TopicReader(self.cluster.bootstrap, realkafka.PARTITIONS, self.topic)
        reader.poll()
        lost = sorted(acked - set(reader.counts))
        report = {
            "case": name,
            "acknowledged": len(acked),
            "records": reader.records,
            "lost": len(lost),
            "lost_first": lost[:20],
            "duplicated": sum(c - 1 for c in reader.counts.values()),
            "delivered_unacknowledged": len(set(reader.counts) - acked),
            "corrupted": len(reader.corrupt),
            "corrupted_first": reader.corrupt[:5],
            "failed_sends": int(metric(k, "kafka_producer_produce_errors")),
            "restarts_after_a_fatal_producer_error": self.restarts,
            "failures": failures(k),
            "buffer_peak": self.peak,
            "seconds": round(time.monotonic() - self.started, 1),
        }
        print(f"\n{name}: {json.dumps(report)}", file=sys.stderr, flush=True)
        return report


class ClusterCase(unittest.TestCase):
    """The class's cluster, whole again before each case."""

    @classmethod
    def setUpClass(cls):
        try:
            cls.cluster = realkafka.start_cluster(features=realkafka.WITHOUT_ELR)
        except realkafka.Unavailable as e:
            raise realkafka.not_here(e)

    @classmethod
    def tearDownClass(cls):
        cls.cluster.close()

    def setUp(self):
        heal(self.cluster)

    def tearDown(self):
        heal(self.cluster)


def heal(cluster):
    """Resumes the paused nodes and starts the killed ones, all at once: a
    node alone cannot form the controllers' quorum."""
    down = []
    for node in cluster.nodes.values():
        if node.paused:
            cluster.resume(node.id)
        if not node.running:
            down.append(node.id)
    if down:
        cluster.restart(*down)


def kill_leader_restart(case, partition):
    """Kills `partition`'s leader under load, lets the others take over and
    serve for a while, then restarts it and waits until it has caught up;
    the node killed."""
    cluster, topic = case.cluster, case.topic
    victim = cluster.kill_leader(topic, partition)
    cluster.wait_leader(topic, partition, other_than=victim)
    case.pusher.wait_acks(2000)
    cluster.restart(victim)
    realkafka.in_sync(cluster, topic)
    case.pusher.wait_acks(2000)
    return victim


def leader_kills(case):
    """The leader of partition 0 killed and back, then the leader of a
    partition led by another node."""
    first = kill_leader_restart(case, 0)
    parts = case.cluster.partitions(case.topic)
    other = next(p for p, (leader, _, _) in parts.items() if leader != first)
    kill_leader_restart(case, other)


class Faults(ClusterCase):
    def run_case(self, name, fault, acks=-1):
        case = CaseRun(self, name, acks=acks)
        case.pusher.wait_acks(2000)
        fault(case)
        try:
            case.wait_acks(2000, timeout=DRAIN_TIMEOUT)
        except AssertionError as e:
            raise AssertionError(f"{e}; {case.state()}") from None
        report = case.finish(name)
        self.assertGreater(report["acknowledged"], 4000)
        self.assertEqual(report["corrupted_first"], [])
        return report

    def assert_none_lost(self, report):
        self.assertEqual(report["lost_first"], [], f"acknowledged events missing: {report}")
        self.assertEqual(report["lost"], 0)

    def test_leader_killed_under_load(self):
        self.assert_none_lost(self.run_case("leader-kill", leader_kills))

    def test_node_paused_past_the_request_timeout(self):
        def pause(case):
            node = self.cluster.leader(case.topic, 0)
            self.cluster.pause(node)
            time.sleep(REQUEST_TIMEOUT + 5)
            self.cluster.resume(node)
        self.assert_none_lost(self.run_case("pause", pause))

    def test_two_nodes_down_events_wait_in_the_buffer(self):
        def two_down(case):
            first = self.cluster.leader(case.topic, 0)
            second = next(n for n in self.cluster.nodes if n != first)
            self.cluster.kill(first)
            self.cluster.kill(second)
            # No write reaches two in-sync replicas, past a record's life in
            # the client: the sends fail and their events go back to the
            # buffer, behind those that wait there.
            case.outage(RECORD_LIFE + 5)
            self.cluster.restart(first, second)
        report = self.run_case("two-down", two_down)
        self.assert_none_lost(report)
        self.assertGreater(report["failed_sends"], 0, "no send outlived its life in the client")

    def test_whole_cluster_down_and_back(self):
        def all_down(case):
            for n in list(self.cluster.nodes):
                self.cluster.kill(n)
            case.outage(REQUEST_TIMEOUT + 5)
            self.cluster.restart(*self.cluster.nodes)
        self.assert_none_lost(self.run_case("all-down", all_down))

    def test_leader_kill_with_acks_1_is_measured(self):
        """Not an assertion on the loss: acks 1 is answered by the leader
        alone, and what its followers had not copied when it died is gone.
        The figures go to the output."""
        report = self.run_case("leader-kill-acks-1", leader_kills, acks=1)
        print(f"\nacks 1, leader killed twice: {report['lost']} of {report['acknowledged']} acknowledged "
              f"events lost", file=sys.stderr, flush=True)


class RelayCrashLoop(ClusterCase):
    def test_sigkill_at_random_moments_against_the_cluster(self):
        seed = random.randrange(1 << 30)
        report = crash_loop.run(kills=6, seed=seed, say=None, cluster=self.cluster,
                                topic=f"crash-{seed}", pause=PAUSE)
        print(f"\ncrash loop (seed {seed}): {json.dumps(report)}", file=sys.stderr, flush=True)
        self.assertGreater(report["acknowledged"], 0)
        self.assertEqual(report["corrupted_first"], [], report)
        self.assertEqual(report["lost_first"], [], f"seed {seed}: {report}")
        self.assertEqual(report["lost"], 0)


def measure(rounds, acks_values):
    """The leader kill of the tests as a measurement, by hand: a report per
    round and acks value, on one cluster."""
    class Measure(ClusterCase):
        def runTest(self):
            pass
    Measure.setUpClass()
    reports = []
    try:
        for r in range(rounds):
            for acks in acks_values:
                test = Measure()
                heal(test.cluster)
                try:
                    case = CaseRun(test, f"measure-acks{acks}", acks=acks)
                    case.pusher.wait_acks(2000)
                    leader_kills(case)
                    case.pusher.wait_acks(2000, timeout=DRAIN_TIMEOUT)
                    report = case.finish(f"round {r + 1}, acks {acks}")
                    report["acks"] = acks
                    reports.append(report)
                finally:
                    test.doCleanups()
    finally:
        Measure.tearDownClass()
    for acks in acks_values:
        mine = [x for x in reports if x["acks"] == acks]
        print(f"acks {acks}: lost {[x['lost'] for x in mine]} of acknowledged "
              f"{[x['acknowledged'] for x in mine]}, duplicated {[x['duplicated'] for x in mine]}")
    return reports


def main():
    parser = argparse.ArgumentParser(description="the leader kill against a real Kafka cluster, measured")
    parser.add_argument("mode", choices=["measure"])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--acks", type=int, action="append", choices=[-1, 1])
    args = parser.parse_args()
    measure(args.rounds, args.acks or [1, -1])


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "measure":
        main()
    else:
        unittest.main()
