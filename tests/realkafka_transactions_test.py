"""The transactional Kafka producer against a real Apache Kafka cluster of
three KRaft nodes (tools/kafka_cluster.py): the gtest binary
kafka_transactions_realkafka runs its tests (a committed transaction and its
progress record read back, an aborted one unseen, the reader waiting for
another producer's open transaction, fencing by a second producer with the
same transactional id) against the cluster this module starts, named to it by
KESTREL_KAFKA_BOOTSTRAP. Its measurements (init time, a commit's latency,
the end read_committed reports) are in its output.

Without java or the broker's jars the module is skipped."""

import os
import subprocess
import sys
import unittest

import realkafka

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import kafka_cluster  # noqa: E402

BINARY = os.path.join(os.environ.get("KESTREL_BUILD_DIR", "build"), "internal", "producer", "kafka",
                      "kafka_transactions_realkafka")


class Transactions(unittest.TestCase):
    def test_transactions_against_the_cluster(self):
        self.assertTrue(os.access(BINARY, os.X_OK), f"no {BINARY}: build it first")
        try:
            cluster = kafka_cluster.Cluster(nodes=3)
        except kafka_cluster.Unavailable as e:
            raise realkafka.not_here(e)
        with cluster:
            cluster.create_topic("events", 3, 3, {"min.insync.replicas": "2"})
            # An existing progress topic with one replica: used as it is.
            cluster.create_topic("progress-existing", 1, 1)
            env = dict(os.environ, KESTREL_KAFKA_BOOTSTRAP=cluster.bootstrap)
            run = subprocess.run([BINARY, "--gtest_brief=0"], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, timeout=240)
        print(run.stdout)
        self.assertEqual(run.returncode, 0, run.stdout[-4000:])
        self.assertNotIn("SKIPPED", run.stdout)


if __name__ == "__main__":
    unittest.main()
