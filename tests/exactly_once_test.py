"""The relay under exactly-once delivery against a real 3-node Apache Kafka
cluster, one for the module (tools/kafka_cluster.py); each case has a topic
(6 partitions, 3 replicas, min.insync.replicas 2), a transactional id and a
progress topic of its own (realkafka.ExactlyOnce). What a case reads back
it reads with read_committed, and then every event answered 200 must be
there exactly once, whole; an event there that never got a 200 (the relay
was killed before it answered) is counted apart and allowed.

The cases: kestreld SIGKILLed at random moments (crash_loop.py's loop, 0.3
to 3 s apart, 8 connections), with and without a partition's leader killed
and restarted meanwhile; and fencing: a second instance started on another
buffer with the first one's transactional id makes the first stop in order
(exit status 2, saying why) while the second relays; once the second has
stopped, the first starts again on its buffer and sends what it had not
committed.

And the failover replay: a file's lines go through the buffer and the
transactions like pushed events, once each.

Without java or the broker's jars the cases skip as the other real-Kafka
tests do.
"""

import json
import os
import random
import sys
import tempfile
import unittest

import crash_loop
import realkafka
from failover_test import write
from harness import Kestreld, wait_for
from kafka_test import buffer_size, metric

# The pusher's wait after each request, as in realkafka_faults_test.py: a
# few thousand events a second.
PAUSE = 0.01
CONNECTIONS = 8
DRAIN_TIMEOUT = 180.0
cluster = None


def setUpModule():
    global cluster
    try:
        cluster = realkafka.start_cluster(features=realkafka.WITHOUT_ELR)
    except realkafka.Unavailable as e:
        raise realkafka.not_here(e)


def tearDownModule():
    if cluster is not None:
        cluster.close()


class ExactlyOnceDelivery(unittest.TestCase):
    def assert_exactly_once(self, report, what):
        """No acknowledged event lost or changed; under exactly-once
        delivery none twice either."""
        print(f"\n{what}: {json.dumps(report)}", file=sys.stderr, flush=True)
        self.assertGreater(report["acknowledged"], 1000, what)
        self.assertEqual(report["corrupted_first"], [], what)
        self.assertEqual(report["lost_first"], [], f"{what}: acknowledged events missing")
        self.assertEqual(report["lost"], 0, what)
        self.assertEqual(report["duplicated_first"], [], f"{what}: events in Kafka twice")
        self.assertEqual(report["duplicated"], 0, what)

    def test_sigkills_at_random_moments(self):
        # (name, relay kills, partition leaders killed and restarted meanwhile)
        for name, kills, leader_kills in (("sigkills", 15, 0), ("sigkills-and-a-leader-kill", 8, 1)):
            with self.subTest(name):
                seed = random.randrange(1 << 30)
                report = crash_loop.run(kills=kills, seed=seed, say=None, cluster=cluster,
                                        topic=f"eos-{name}-{seed}", pause=PAUSE, connections=CONNECTIONS,
                                        exactly_once=True, leader_kills=leader_kills, spacing=(0.3, 3.0))
                self.assertEqual(len(report["leader_kills"]), leader_kills, report)
                self.assert_exactly_once(report, f"{name}, seed {seed}")

    def test_an_instance_with_the_same_transactional_id_fences_the_first(self):
        topic = f"eos-fence-{random.randrange(1 << 30)}"
        realkafka.create_topic(cluster, topic)
        eos = realkafka.ExactlyOnce(topic)
        work = tempfile.TemporaryDirectory(prefix="kestreld-fence-")
        self.addCleanup(work.cleanup)

        def relay(name, port=None):
            k = realkafka.start_relay(cluster.bootstrap, topic, port=port, buffer_dir=os.path.join(work.name, name),
                                      exactly_once=eos, level="error")
            self.addCleanup(k.close)
            k.wait_listening(timeout=60)
            return k

        def pusher(k, name, first):
            p = crash_loop.Pusher(k.port, os.path.join(work.name, f"{name}-acks"), CONNECTIONS // 2, PAUSE, first)
            self.addCleanup(p.close)
            return p

        def drain_and_stop(k, what):
            wait_for(lambda: buffer_size(k) == 0, timeout=DRAIN_TIMEOUT, step=0.2, what=f"{what}'s buffer to drain")
            crash_loop.stop_relay(k, f"{what}'s stop")

        a = relay("a")
        push_a = pusher(a, "a", 0)
        push_a.wait_acks(2000)
        # A holds the id only once its first transaction is in: a relay
        # takes pushes while it waits for the coordinator, and one that got
        # the id first would fence B, silently while B sends nothing.
        wait_for(lambda: (metric(a, "kafka_producer_transactions_committed") or 0) >= 1, timeout=60, step=0.1,
                 what="A's first commit")

        # B takes A's transactional id: A's next transaction is refused.
        b = relay("b")
        status = a.wait_exit(timeout=60)
        self.assertEqual(status, 2, a.stderr()[-2000:])
        self.assertIn("stopped because the Kafka producer could send no more", a.stderr())
        self.assertRegex(a.stdout(), r"(?i)level=error.*fenc", "A's log does not say it was fenced")
        self.assertIsNone(b.proc.poll(), f"B stopped with A: {b.stderr()[-2000:]}")
        push_b = pusher(b, "b", 1 << 40)  # numbers of B's own
        push_b.wait_acks(2000)
        acked = push_b.stop()
        drain_and_stop(b, "B")

        # A again on its buffer, with the same id: what it had not
        # committed when it was fenced is sent now.
        a = relay("a", port=a.port)
        push_a.wait_acks(2000, timeout=60)
        acked |= push_a.stop()
        drain_and_stop(a, "A")

        reader = crash_loop.TopicReader(cluster.bootstrap, realkafka.PARTITIONS, topic, committed=True)
        reader.poll()
        self.assert_exactly_once(crash_loop.count(reader, acked), "fencing")

    def test_a_failover_file_reaches_kafka_once_through_the_buffer(self):
        topic = f"eos-failover-{random.randrange(1 << 30)}"
        realkafka.create_topic(cluster, topic)
        lines = range(1 << 41, (1 << 41) + 20000)

        def make(k):
            # The file is in place before the start: the monitor's first
            # pass finds it.
            write(f"{k.path}/failover/x/fail.json", "".join(crash_loop.event(n).decode() + "\n" for n in lines))
            return realkafka.config(k, cluster.bootstrap, topic, exactly_once=realkafka.ExactlyOnce(topic), level="info")

        k = Kestreld(config_fn=make)
        self.addCleanup(k.close)
        k.wait_listening(timeout=60)
        wait_for(lambda: "Finished file" in k.stdout(), timeout=120, what="the failover file replayed")
        wait_for(lambda: buffer_size(k) == 0, timeout=DRAIN_TIMEOUT, step=0.2, what="the buffer to drain")
        # Every line went through the buffer and a transaction: the replay
        # sent nothing itself.
        self.assertGreaterEqual(metric(k, "kafka_producer_transactions_committed"), 1)
        crash_loop.stop_relay(k, "the stop")
        reader = crash_loop.TopicReader(cluster.bootstrap, realkafka.PARTITIONS, topic, committed=True)
        reader.poll()
        self.assert_exactly_once(crash_loop.count(reader, set(lines)), "failover replay")


if __name__ == "__main__":
    unittest.main()
