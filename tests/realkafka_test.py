"""The relay against a real Apache Kafka cluster: three KRaft nodes
(tools/kafka_cluster.py), topics of 6 partitions replicated 3 times with
min.insync.replicas 2, kestreld producing with acks -1. Every event carries
a number ("ab"); the topic is read back from every partition with kcat, each
value decoded with python3-avro, and every number counted exactly once.

One cluster serves the module; each test has a topic and a kestreld of its
own. Without java or the broker's jars (scripts/bootstrap fetches them) the
module is skipped."""

import json
import os
import sys
import time
import unittest
from collections import Counter

from avro_decode import decoder
from failover_test import write
from harness import SCHEMA, Kestreld, http, wait_for
from kafka_test import buffer_size, kafka_config, metric, topic_records
import realkafka

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import kafka_cluster  # noqa: E402

PARTITIONS = 6
decode = decoder(SCHEMA)


def event(i, tag):
    return {"aa": 1700000000, "ab": i, "ah": tag}


def records(bootstrap, topic, timeout=60):
    """Every record of the topic as (partition, key or None, value, headers text)."""
    return topic_records(bootstrap, topic, timeout)


class RealCluster(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            cls.cluster = kafka_cluster.Cluster(nodes=3)
        except kafka_cluster.Unavailable as e:
            raise realkafka.not_here(e)
        cls.topics = 0

    @classmethod
    def tearDownClass(cls):
        cls.cluster.close()

    def topic(self):
        """A fresh topic: 6 partitions, 3 replicas, 2 of them in sync for a write."""
        type(self).topics += 1
        name = f"events-{type(self).topics}"
        self.cluster.create_topic(name, PARTITIONS, 3, {"min.insync.replicas": "2"})
        return name

    def start(self, topic, extra="", prepare=None):
        """kestreld against the cluster, every send acknowledged by all in-sync
        replicas; prepare(k) runs before the process starts."""
        def config(k):
            if prepare:
                prepare(k)
            text = kafka_config(k, self.cluster.bootstrap, extra)
            brokers = ", ".join(f'"{a}"' for a in self.cluster.bootstrap.split(","))
            for old, new in ((f'  brokers: ["{self.cluster.bootstrap}"]\n', f"  brokers: [{brokers}]\n"),
                             ("  topic: events\n", f"  topic: {topic}\n"), ("  acks: 1\n", "  acks: -1\n")):
                self.assertIn(old, text)
                text = text.replace(old, new)
            return text
        k = Kestreld(config_fn=config)
        self.addCleanup(k.close)
        k.wait_listening(timeout=30)
        return k

    def drained(self, k, sends):
        wait_for(lambda: buffer_size(k) == 0 and metric(k, "kafka_producer_produce_requests") >= sends,
                 timeout=60, step=0.2, what=f"{sends} sends settled")
        self.assertEqual(metric(k, "kafka_producer_produce_errors"), 0)

    def assert_each_once(self, found, tag, count):
        events = [decode(value) for _, _, value, _ in found]
        self.assertEqual({e["ah"] for e in events}, {tag})
        seen = Counter(e["ab"] for e in events)
        self.assertEqual(sorted(n for n, c in seen.items() if c > 1), [], "numbers delivered twice")
        self.assertEqual(sorted(set(range(count)) - set(seen)), [], "numbers missing")
        self.assertEqual(len(events), count)
        return events

    def test_push_and_batch(self):
        topic = self.topic()
        k = self.start(topic)
        singles, batches, per_batch = 200, 10, 100
        for i in range(singles):
            status, _, body = http("POST", k.url("/push"), body=json.dumps(event(i, "push")).encode())
            self.assertEqual(status, 200, body)
        n = singles
        for _ in range(batches):
            lines = "".join(json.dumps(event(n + j, "push")) + "\n" for j in range(per_batch))
            status, _, body = http("POST", k.url("/push/batch"), body=lines.encode())
            self.assertEqual(status, 200, body)
            n += per_batch
        self.drained(k, n)
        self.assert_each_once(records(self.cluster.bootstrap, topic), "push", n)

    def test_failover_file_replay(self):
        topic = self.topic()
        n = 500

        def prepare(k):
            write(f"{k.path}/failover/x/fail.json",
                  "".join(json.dumps(event(i, "replay")) + "\n" for i in range(n)))
        k = self.start(topic, prepare=prepare)
        wait_for(lambda: "Finished file" in k.stdout(), timeout=60, what="the failover file replayed")
        wait_for(lambda: not os.path.exists(f"{k.path}/failover/x"), timeout=10, what="the file removed")
        self.assert_each_once(records(self.cluster.bootstrap, topic), "replay", n)

    def test_keys_and_headers(self):
        topic = self.topic()
        k = self.start(topic, "  key_field: ab\n  headers:\n    source: kestrel\n    env: \"test\"\n")
        n = 300
        lines = "".join(json.dumps(event(i, "keyed")) + "\n" for i in range(n))
        status, _, body = http("POST", k.url("/push/batch"), body=lines.encode())
        self.assertEqual(status, 200, body)
        self.drained(k, n)
        found = records(self.cluster.bootstrap, topic)
        events = self.assert_each_once(found, "keyed", n)
        for (_, key, _, headers), e in zip(found, events):
            self.assertEqual(key, str(e["ab"]).encode())
            self.assertEqual(headers, "source=kestrel,env=test")
        # 300 distinct keys over 6 partitions: keyed records are spread.
        self.assertGreater(len({p for p, _, _, _ in found}), 1)

    def test_record_past_the_topics_limit_is_set_aside_and_the_rest_arrive(self):
        # The broker checks max.message.bytes against a whole batch of a
        # partition, so a large record must not take the small ones sent
        # beside it down with it.
        type(self).topics += 1
        topic = f"events-{type(self).topics}"
        self.cluster.create_topic(topic, PARTITIONS, 3, {"min.insync.replicas": "2", "max.message.bytes": "4096"})
        k = self.start(topic)
        big, n, rounds = 20000, 600, 3
        for r in range(rounds):
            lines = [json.dumps(event(r * n + i, "small")) for i in range(n)]
            lines.insert(n // 2, json.dumps({**event(10**6 + r, "large"), "ai": "x" * big}))
            status, _, body = http("POST", k.url("/push/batch"), body=("\n".join(lines) + "\n").encode())
            self.assertEqual(status, 200, body)
        wait_for(lambda: buffer_size(k) == 0, timeout=60, step=0.2, what="the buffer empty")
        wait_for(lambda: metric(k, 'kafka_producer_rejected_records{reason="too_large"}') == rounds,
                 timeout=30, what="the large records set aside")
        found = records(self.cluster.bootstrap, topic)
        self.assert_each_once(found, "small", rounds * n)
        # Each large record kept once, as a failover line that reads back.
        kept = os.path.join(k.path, "buffer", "rejected")
        lines = []
        for name in sorted(os.listdir(kept)):
            if name.endswith(".json"):
                with open(os.path.join(kept, name)) as f:
                    lines += [json.loads(line) for line in f]
        self.assertEqual(sorted(e["ab"] for e in lines), [10**6 + r for r in range(rounds)])
        self.assertTrue(all(len(e["ai"]) == big for e in lines))
        # The refusals are noted, not one error line per round trip.
        self.assertLessEqual(k.stdout().count("too_large"), rounds + 2)


if __name__ == "__main__":
    unittest.main()
