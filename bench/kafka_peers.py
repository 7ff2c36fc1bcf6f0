"""The Kafka a benchmark sends to: tools/kafka-peer (librdkafka's mock
cluster, the default) or real Apache Kafka nodes started through
tools/kafka_cluster.py.

    --kafka mock          tools/kafka-peer, one broker; a topic is made on
                          its first produce (the mock gives it 4 partitions)
                          or at the start with the partitions asked
    --kafka real[:N]      N KRaft nodes (default 1) on loopback; every topic
                          is created before it is used, with the partitions
                          asked, replication min(N, 3), and min.insync.replicas
                          2 from 3 nodes on (the production shape)

On the real cluster every node logs each request it completed
(kafka.request.logger at debug, one line per request, in a file beside the
node's log), so that a case can count the Produce requests its topic took:
produce_requests(topic). Both the service and a baseline pay that logging.
"""

import os
import select
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import kafka_cluster  # noqa: E402

# The partitions librdkafka's mock cluster gives a topic made on its first
# produce; the real cluster's topics get as many, so both see the same
# spread of records.
MOCK_AUTO_PARTITIONS = 4

# One line per completed request, the request's summary and its response.
REQUEST_LOG = """appender.requests.type = File
appender.requests.name = requests
appender.requests.fileName = {path}.requests
appender.requests.layout.type = PatternLayout
appender.requests.layout.pattern = %m%n
logger.requests.name = kafka.request.logger
logger.requests.level = debug
logger.requests.additivity = false
logger.requests.appenderRef.requests.ref = requests
"""


def parse(text):
    """"mock" or "real[:N]" as ("mock", 1) or ("real", N)."""
    kind, _, nodes = text.partition(":")
    if kind == "mock" and not nodes:
        return ("mock", 1)
    if kind == "real":
        n = int(nodes or "1")
        if n < 1:
            raise ValueError("at least one node")
        return ("real", n)
    raise ValueError(f"not mock or real[:N]: {text}")


def add_option(parser):
    parser.add_argument("--kafka", type=parse, default=("mock", 1), metavar="mock|real[:N]",
                        help="the Kafka to send to: tools/kafka-peer (default) or N real Kafka nodes")


class MockPeer:
    """tools/kafka-peer; stopped by PID."""

    kind = "mock"

    def __init__(self, build, topics=(), partitions=1):
        argv = [os.path.join(build, "tools", "kafka-peer"), "-partitions", str(partitions)]
        for t in topics:
            argv += ["-topic", t]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.nodes = 1
        lines, buf = [], b""
        deadline = time.monotonic() + 10
        while len(lines) < 2:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.close()
                raise SystemExit("kafka-peer did not start")
            if not select.select([self.proc.stdout], [], [], 1)[0]:
                continue
            buf += os.read(self.proc.stdout.fileno(), 4096)
            *done, buf = buf.split(b"\n")
            lines += [l.decode().strip() for l in done]
        if lines[1] != "ready":
            self.close()
            raise SystemExit(f"kafka-peer: {lines}")
        self.bootstrap = lines[0]
        self.pids = [self.proc.pid]

    def describe(self):
        return "tools/kafka-peer (librdkafka's mock cluster, 1 broker)"

    def topic(self, name, partitions=MOCK_AUTO_PARTITIONS):
        """Nothing to do for the mock's default: it makes the topic on its
        first produce."""
        if partitions == MOCK_AUTO_PARTITIONS:
            return
        self.proc.stdin.write(f"topic {name} {partitions}\n".encode())
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().decode().strip()
        if answer != "ok":
            raise SystemExit(f"kafka-peer: topic {name}: {answer}")

    def produce_requests(self, topic):
        return None

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class RealCluster:
    """N Apache Kafka nodes (tools/kafka_cluster.py), with the request log."""

    kind = "real"

    def __init__(self, nodes):
        template = kafka_cluster.LOG4J2
        kafka_cluster.LOG4J2 = template + REQUEST_LOG
        try:
            self.cluster = kafka_cluster.Cluster(nodes=nodes)
        except kafka_cluster.Unavailable as e:
            raise SystemExit(f"no real Kafka here: {e}")
        finally:
            kafka_cluster.LOG4J2 = template
        self.nodes = nodes
        self.bootstrap = self.cluster.bootstrap
        self.pids = [n.proc.pid for n in self.cluster.nodes.values()]

    def describe(self):
        return (f"Apache Kafka {kafka_cluster.KAFKA_VERSION}, {self.nodes} KRaft node(s) on loopback "
                f"(heap {self.cluster.heap_mb} MiB each), replication {min(self.nodes, 3)}"
                + (", min.insync.replicas 2" if self.nodes >= 3 else ""))

    def topic(self, name, partitions=MOCK_AUTO_PARTITIONS):
        configs = {"min.insync.replicas": "2"} if self.nodes >= 3 else {}
        self.cluster.create_topic(name, partitions, min(self.nodes, 3), configs)

    def warm(self, timeout=60.0):
        """Idempotent records through kcat until every node hands out
        producer ids at once: a new node answers the first asks with
        "coordinator load in progress" until it has a block of ids, and the
        first timed producer would otherwise wait for it. kcat asks a node
        at random, so it takes several clean runs in a row."""
        self.topic("warm-up", 1)
        clean, deadline = 0, time.monotonic() + timeout
        while clean < 4 * self.nodes:
            if time.monotonic() > deadline:
                raise SystemExit(f"the cluster still refuses producer ids after {timeout:.0f} s")
            run = subprocess.run(["kcat", "-P", "-b", self.bootstrap, "-t", "warm-up", "-X", "enable.idempotence=true"],
                                 input=b"warm-up\n", capture_output=True, timeout=60)
            clean = clean + 1 if run.returncode == 0 and b"load in progress" not in run.stderr else 0

    def produce_requests(self, topic):
        """The Produce requests for `topic` every node has completed so far
        (a request that carries several topics counts for each)."""
        needle = f'"name":"{topic}"'.encode()
        count = 0
        for node in self.cluster.nodes.values():
            try:
                with open(node.log + ".requests", "rb") as f:
                    for line in f:
                        if b'"requestApiKey":0,' in line and needle in line:
                            count += 1
            except OSError:
                pass
        return count

    def close(self):
        self.cluster.close()


def start(peer_choice, build, topics=(), partitions=1):
    """The peer --kafka names; the mock starts with `topics` made with
    `partitions`, the real cluster creates them."""
    kind, nodes = peer_choice
    if kind == "mock":
        return MockPeer(build, topics, partitions)
    peer = RealCluster(nodes)
    try:
        peer.warm()
        for t in topics:
            peer.topic(t, partitions)
    except BaseException:
        peer.close()
        raise
    return peer
