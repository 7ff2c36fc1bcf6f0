"""What the tests against a real Apache Kafka cluster share: the cluster
(tools/kafka_cluster.py) with the topic they write to, and a kestreld
configuration that points at it with its brokers listed one by one.

The relay keeps the producer's own bounds here (a request's 10 s, a
record's 40 s in the client, a socket's 30 s): a fault of the cluster is
met as it would be in service, not under the short timeouts the tests
against the Kafka peer use.

Under exactly-once delivery (ExactlyOnce) the relay's kafka section gains
the delivery, a transactional id and a progress topic of the run's own,
and a short transaction interval; what is read back is read with
READ_COMMITTED, as a consumer of committed transactions reads it."""

import os
import random
import sys
import unittest

from harness import Kestreld, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import kafka_cluster  # noqa: E402

PARTITIONS = 6
REPLICAS = 3
MIN_INSYNC = 2

Unavailable = kafka_cluster.Unavailable


def not_here(e):
    """What a test raises when the cluster cannot start for want of java or
    the broker's jars: a skip by hand, a failure under CI, whose bootstrap
    fetches them (a skip there would hide a missing install step)."""
    if os.environ.get("CI"):
        return AssertionError(f"no real Kafka under CI (scripts/bootstrap fetches it): {e}")
    return unittest.SkipTest(f"no real Kafka here: {e}")


# Kafka 4's eligible leader replicas (on by default in a new cluster): with
# every broker killed at once and started again, the controllers elected as
# leader ("UNCLEAN partition change ... lastKnownElr") the broker killed
# first, whose log lacked records the other two had confirmed, and those were
# truncated away (185 to 295 acknowledged events, in 3 of 80 runs).
# That is the brokers' doing, not the relay's (docs/OPERATIONS.md, "Kafka
# topics"); the faults' cluster runs without the feature so that what they
# count is the relay's.
WITHOUT_ELR = {"eligible.leader.replicas.version": "0"}


def start_cluster(nodes=3, features=None):
    """A cluster of `nodes` KRaft nodes; Unavailable without java or the jars."""
    return kafka_cluster.Cluster(nodes=nodes, features=features)


def create_topic(cluster, name):
    """6 partitions, 3 replicas, 2 of them in sync for a write."""
    cluster.create_topic(name, PARTITIONS, REPLICAS, {"min.insync.replicas": str(MIN_INSYNC)})


# kcat's flag for a read that sees committed transactions only (and every
# record written outside one).
READ_COMMITTED = ["-X", "isolation.level=read_committed"]


class ExactlyOnce:
    """A relay's exactly-once settings: a transactional id and a progress
    topic unique to `name` and this run, so that no earlier run's
    transactions or progress records meet this one's. Two relays given the
    same object share the id (the second fences the first)."""

    def __init__(self, name):
        tag = f"{name}-{random.randrange(1 << 30)}"
        self.transactional_id = f"kestreld-{tag}"
        self.progress_topic = f"progress-{tag}"

    def keys(self):
        """The lines the kafka section gains."""
        return (f"  delivery: exactly_once\n  transactional_id: {self.transactional_id}\n"
                f"  progress_topic: {self.progress_topic}\n  transaction_interval: 100ms\n")


def in_sync(cluster, topic):
    """Until every replica of every partition is in sync again."""
    wait_for(lambda: all(len(isr) == REPLICAS for _, _, isr in cluster.partitions(topic).values()),
             timeout=60, step=0.2, what=f"every replica of {topic} in sync")


def config(k, bootstrap, topic, acks=-1, slots=1000, buffer_dir=None, level="info", exactly_once=None,
           buffer_extra=""):
    """kestreld's configuration against the cluster at `bootstrap` (a comma
    list): acks stated, not left to the default; `slots` sends in flight;
    `exactly_once` an ExactlyOnce (None: the default delivery, at least
    once); `buffer_extra` lines the buffer section gains."""
    brokers = ", ".join(f'"{a}"' for a in bootstrap.split(","))
    text = k.default_config().replace("kafka:\n  driver: mock\n  topic: events\n", f"""kafka:
  driver: kafka
  topic: {topic}
  brokers: [{brokers}]
  acks: {acks}
  queue_buffering_max_ms: 5
{exactly_once.keys() if exactly_once is not None else ""}  client:
    reconnect.backoff.max.ms: 1000
""")
    for old, new in (("subscriber_concurrency: 4", f"subscriber_concurrency: {slots}{buffer_extra}"),
                     ("log_level: debug", f"log_level: {level}")):
        assert old in text, old
        text = text.replace(old, new)
    if buffer_dir is not None:
        text = text.replace(f"filepath: {k.path}/buffer", f"filepath: {buffer_dir}")
    return text


def start_relay(bootstrap, topic, port=None, **kwargs):
    """A kestreld on `config`; on `port` if given (a restart keeps its port)."""
    def make(k):
        if port is not None:
            k.port = port
        return config(k, bootstrap, topic, **kwargs)
    return Kestreld(config_fn=make)
