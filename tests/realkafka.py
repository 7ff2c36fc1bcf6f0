"""What the tests against a real Apache Kafka cluster share: the cluster
(tools/kafka_cluster.py) with the topic they write to, and a kestreld
configuration that points at it with its brokers listed one by one.

The relay keeps the producer's own bounds here (a request's 10 s, a
record's 40 s in the client, a socket's 30 s): a fault of the cluster is
met as it would be in service, not under the short timeouts the tests
against the Kafka peer use."""

import os
import sys
import unittest

from harness import Kestreld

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


def config(k, bootstrap, topic, acks=-1, slots=1000, buffer_dir=None, level="info"):
    """kestreld's configuration against the cluster at `bootstrap` (a comma
    list): acks stated, not left to the default; `slots` sends in flight."""
    brokers = ", ".join(f'"{a}"' for a in bootstrap.split(","))
    text = k.default_config().replace("kafka:\n  driver: mock\n  topic: events\n", f"""kafka:
  driver: kafka
  topic: {topic}
  brokers: [{brokers}]
  acks: {acks}
  queue_buffering_max_ms: 5
  client:
    reconnect.backoff.max.ms: 1000
""")
    for old, new in (("subscriber_concurrency: 4", f"subscriber_concurrency: {slots}"),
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
