"""Two kestreld instances, each with its own buffer, in front of one Kafka
cluster (the scale-out layout): numbered events pushed to both, alternating,
on a few connections each; every event read back from the topic exactly
once with kcat and decoded with python3-avro."""

import json
import threading
import time
import unittest
from collections import Counter

from avro_decode import decode
from harness import SCHEMA, Kestreld, http, wait_for
from kafka_test import Peer, buffer_size, consume, kafka_config, metric

EVENTS = 600       # per instance
CONNECTIONS = 3    # concurrent pushers per instance


class TwoInstances(unittest.TestCase):
    def setUp(self):
        self.peer = Peer()
        self.addCleanup(self.peer.close)
        self.instances = []
        for _ in range(2):
            k = Kestreld(config_fn=lambda k: kafka_config(k, self.peer.bootstrap))
            self.addCleanup(k.close)
            self.instances.append(k)
        for k in self.instances:
            k.wait_listening(timeout=30)

    def push_range(self, k, numbers, failures):
        for n in numbers:
            body = json.dumps({"aa": int(time.time()), "ab": n, "ah": "cluster"}).encode()
            status, _, answer = http("POST", k.url("/push"), body=body)
            if status != 200:
                failures.append((n, status, answer))

    def test_every_event_once_across_two_instances(self):
        # Instance i gets the numbers i, i+2, i+4, ...; each instance's share
        # is split over its connections.
        failures = []
        threads = []
        for i, k in enumerate(self.instances):
            mine = list(range(i, 2 * EVENTS, 2))
            for c in range(CONNECTIONS):
                t = threading.Thread(target=self.push_range, args=(k, mine[c::CONNECTIONS], failures))
                t.start()
                threads.append(t)
        for t in threads:
            t.join(timeout=120)
            self.assertFalse(t.is_alive(), "a pusher did not finish")
        self.assertEqual(failures, [])

        for k in self.instances:
            wait_for(lambda k=k: buffer_size(k) == 0 and metric(k, "kafka_producer_produce_requests") >= EVENTS,
                     timeout=60, step=0.2, what="both buffers drained")
            self.assertEqual(metric(k, "kafka_producer_produce_errors"), 0)

        seen = Counter(v["ab"] for v in (decode(SCHEMA, d) for d in consume(self.peer.bootstrap))
                       if v["ah"] == "cluster")
        self.assertEqual(sorted(seen), list(range(2 * EVENTS)), "events missing from the topic")
        self.assertEqual([n for n, c in seen.items() if c != 1], [], "events delivered more than once")


if __name__ == "__main__":
    unittest.main()
