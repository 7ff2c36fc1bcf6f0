#!/usr/bin/env python3
"""A real Apache Kafka cluster on loopback for tests and local runs: N KRaft
nodes, each a broker and a controller in one JVM, on ports chosen at run
time, with their logs and data in a scratch directory that close() removes.

The broker's jars come from the cache scripts/bootstrap fills (see
tools/kafka/pom.xml); without them, or without java, Cluster raises
Unavailable and the caller decides what to do. Every wait is bounded and
names the node's log tail when it fails; nodes are stopped by PID, and a
node dies with the thread that started it (PR_SET_PDEATHSIG), so a test
that crashes leaves no broker behind.

The metadata and the topic creation speak the Kafka protocol directly
(Metadata v5, CreateTopics v4), so nothing but the standard library and the
broker itself is needed.

As a module:
    with Cluster(nodes=3) as c:
        c.create_topic("events", partitions=6, replication=3,
                       configs={"min.insync.replicas": "2"})
        ... c.bootstrap ... c.leader("events", 0) ... c.kill(2) ... c.restart(2)

As a command (for scripts/run and by hand):
    tools/kafka_cluster.py --nodes 1 --topic events:1:1
prints the bootstrap list, then "ready", then answers each command line read
on standard input with "ok" or "error: ...":
    kill N | stop N | kill-leader TOPIC P | restart N [N ...] | pause N | resume N
    topic NAME PARTITIONS REPLICATION [k=v ...] | stop
(kill-leader answers "ok N", N the node it killed; stop N is SIGTERM, the
node's orderly stop; stop alone ends the command).
and stops every node at the end of its input, on SIGTERM or on SIGINT.
"""

import argparse
import base64
import ctypes
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

KAFKA_VERSION = "4.3.1"

# A broker and a controller in one JVM start in about a second; what a test
# waits for beyond that is the cluster forming and topics getting leaders.
START_TIMEOUT = 60.0
REQUEST_TIMEOUT = 3.0

# Broker settings that suit tests: no delay before a group's first
# rebalance, a dead node fenced within seconds, small internal topics, the
# first controller election after half a second rather than one (a follower
# still waits the default 2 s for a silent leader).
# The replication factors of the internal topics are set to the node count.
TEST_SETTINGS = {
    "group.initial.rebalance.delay.ms": "0",
    "controller.quorum.election.timeout.ms": "500",
    "broker.session.timeout.ms": "3000",
    "broker.heartbeat.interval.ms": "500",
    "offsets.topic.num.partitions": "6",
    "auto.create.topics.enable": "false",
    "num.network.threads": "2",
    "num.io.threads": "4",
    "log.segment.bytes": str(64 << 20),
}

# The collector and flags Kafka's own start script uses, less its 1 GiB heap.
JVM_FLAGS = [
    "-XX:+UseG1GC", "-XX:MaxGCPauseMillis=20", "-XX:InitiatingHeapOccupancyPercent=35",
    "-XX:+ExplicitGCInvokesConcurrent", "-XX:MaxInlineLevel=15", "-XX:-UsePerfData",
    "-Djava.awt.headless=true",
]

LOG4J2 = """status = warn
appender.file.type = File
appender.file.name = file
appender.file.fileName = {path}
appender.file.layout.type = PatternLayout
appender.file.layout.pattern = [%d] %p %m (%c)%n
rootLogger.level = info
rootLogger.appenderRef.file.ref = file
"""

NO_LEADER = -1
ERROR_NAMES = {3: "UNKNOWN_TOPIC_OR_PARTITION", 5: "LEADER_NOT_AVAILABLE", 7: "REQUEST_TIMED_OUT",
               36: "TOPIC_ALREADY_EXISTS", 37: "INVALID_PARTITIONS", 38: "INVALID_REPLICATION_FACTOR",
               40: "INVALID_CONFIG", 41: "NOT_CONTROLLER"}


class Unavailable(Exception):
    """java or the broker's jars are missing: no cluster can be started here."""


class ClusterError(Exception):
    """A node did not start, a wait ran out, or the cluster refused a request."""


def cache_dir():
    """Where scripts/bootstrap puts the broker (its jars in libs/)."""
    base = os.environ.get("KESTREL_CACHE_DIR") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "kestrel")
    return os.path.join(base, f"kafka-{KAFKA_VERSION}")


def archive_path():
    """The class-data archive of a broker's start (made by scripts/bootstrap
    through --make-archive): a JVM that maps it starts in about half the time."""
    return os.path.join(cache_dir(), "classes.jsa")


def check_available():
    """The java binary and the class path, or Unavailable saying why."""
    java = shutil.which("java")
    if java is None:
        raise Unavailable("no java on PATH (scripts/bootstrap installs it)")
    home = cache_dir()
    if not os.path.exists(os.path.join(home, ".complete")):
        raise Unavailable(f"Kafka {KAFKA_VERSION} not in {home} (scripts/bootstrap fetches it)")
    # In a fixed order: the archive holds the class path it was made with
    # and is used only by a JVM given the same one.
    libs = os.path.join(home, "libs")
    return java, ":".join(os.path.join(libs, j) for j in sorted(os.listdir(libs)) if j.endswith(".jar"))


_GIVEN_PORTS = set()


def free_port():
    """A loopback port free now and not handed out before by this process.
    The kernel may offer a port again as soon as the probe socket closes, so
    two calls before either port is bound (a service's main and metrics
    ports) could otherwise return the same number."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _GIVEN_PORTS:
            _GIVEN_PORTS.add(port)
            return port


def _die_with_parent():
    # In the child, before exec: SIGKILL when the thread that forked it ends.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _tail(path, lines=30):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 16384))
            text = f.read().decode("utf-8", "replace")
    except OSError as e:
        return f"({e})"
    return "\n".join(text.splitlines()[-lines:])


# --- The few protocol requests the launcher needs ---------------------------

def _str(s):
    b = s.encode()
    return struct.pack(">h", len(b)) + b


def _nullable_str(s):
    return struct.pack(">h", -1) if s is None else _str(s)


class _Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, fmt):
        values = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += struct.calcsize(fmt)
        return values[0] if len(values) == 1 else values

    def str(self):
        n = self.take(">h")
        if n < 0:
            return None
        s = self.data[self.pos:self.pos + n].decode()
        self.pos += n
        return s

    def array(self, item):
        n = self.take(">i")
        return [item() for _ in range(max(n, 0))]


def _call(port, api_key, version, body, timeout=REQUEST_TIMEOUT):
    """One request to the broker at 127.0.0.1:port; the response's body."""
    correlation = 1
    msg = struct.pack(">hhi", api_key, version, correlation) + _nullable_str("kestrel-kafka-cluster") + body
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.settimeout(timeout)
        s.sendall(struct.pack(">i", len(msg)) + msg)
        head = _recv(s, 4)
        data = _recv(s, struct.unpack(">i", head)[0])
    if struct.unpack_from(">i", data)[0] != correlation:
        raise ClusterError("response out of order")
    return _Reader(data[4:])


def _recv(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise ConnectionError("connection closed by the broker")
        out += chunk
    return out


def metadata(port, topics=None):
    """Metadata v5 from one broker: ({node id: (host, port)}, {topic: (error,
    {partition: (error, leader, replicas, isr)})})."""
    body = (struct.pack(">i", -1) if topics is None else
            struct.pack(">i", len(topics)) + b"".join(_str(t) for t in topics)) + struct.pack(">?", False)
    r = _call(port, 3, 5, body)
    r.take(">i")  # throttle time
    brokers = {}
    for node, host, bport, _rack in r.array(lambda: (r.take(">i"), r.str(), r.take(">i"), r.str())):
        brokers[node] = (host, bport)
    r.str()  # cluster id
    r.take(">i")  # controller id

    def partition():
        error, index, leader = r.take(">hii")
        replicas = r.array(lambda: r.take(">i"))
        isr = r.array(lambda: r.take(">i"))
        r.array(lambda: r.take(">i"))  # offline replicas
        return index, (error, leader, replicas, isr)

    def topic():
        error, name, _internal = r.take(">h"), r.str(), r.take(">?")
        return name, (error, dict(r.array(partition)))

    return brokers, dict(r.array(topic))


def create_topics(port, name, partitions, replication, configs, timeout_ms=30000):
    """CreateTopics v4 to one broker (it forwards to the controller); the
    topic's error code and message."""
    cfg = b"".join(_str(k) + _nullable_str(str(v)) for k, v in configs.items())
    body = (struct.pack(">i", 1) + _str(name) + struct.pack(">ihi", partitions, replication, 0)
            + struct.pack(">i", len(configs)) + cfg + struct.pack(">i?", timeout_ms, False))
    r = _call(port, 19, 4, body, timeout=timeout_ms / 1000 + REQUEST_TIMEOUT)
    r.take(">i")
    results = r.array(lambda: (r.str(), r.take(">h"), r.str()))
    return results[0][1], results[0][2]


# --- The cluster --------------------------------------------------------------

class Node:
    """One JVM: broker and controller. The ports stay the node's for its life,
    so a restart finds the same addresses and the same data."""

    def __init__(self, node_id, directory, ports):
        self.id = node_id
        self.dir = directory
        self.ports = ports  # listener name -> port; PLAINTEXT and CONTROLLER always
        self.proc = None
        self.paused = False

    @property
    def port(self):
        return self.ports["PLAINTEXT"]

    @property
    def log(self):
        return os.path.join(self.dir, "server.log")

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def tail(self):
        return (f"node {self.id} log ({self.log}) ends:\n{_tail(self.log)}\n"
                f"node {self.id} stdout ends:\n{_tail(os.path.join(self.dir, 'stdout'), 10)}")


class Cluster:
    """N combined KRaft nodes on loopback. `configs` is added to every node's
    server.properties (values may hold {node_id} and {node_dir}, filled per
    node); `listeners` names extra listeners and their security protocols
    ({"SECURE": "SASL_SSL"}), each on a port of its own per node, with
    bootstrap_for(name) their addresses. `jvm_flags` go after the heap and
    JVM_FLAGS (by default the class-data archive, where there is one).
    `scram_users` ({name: password}) are SCRAM-SHA-512 credentials written
    into the metadata when the nodes are formatted (the mechanism and the
    listeners that take it are the caller's configs). `features`
    ({name: level}) are the metadata features the nodes are formatted with
    (Kafka's defaults for the others). Node ids run from 1."""

    def __init__(self, nodes=3, configs=None, heap_mb=384, listeners=None, start_timeout=START_TIMEOUT,
                 jvm_flags=None, scram_users=None, features=None):
        self.java, self.classpath = check_available()
        self.scram_users = dict(scram_users or {})
        self.features = dict(features or {})
        self.heap_mb = heap_mb
        if jvm_flags is None:
            jvm_flags = [f"-XX:SharedArchiveFile={archive_path()}"] if os.path.exists(archive_path()) else []
        self.jvm_flags = jvm_flags
        self.start_timeout = start_timeout
        self.extra_listeners = dict(listeners or {})
        self.scratch = tempfile.mkdtemp(prefix="kafka-cluster-")
        self.nodes = {}
        settings = dict(TEST_SETTINGS)
        settings.update({
            "offsets.topic.replication.factor": str(nodes),
            "transaction.state.log.replication.factor": str(nodes),
            "transaction.state.log.min.isr": str(min(2, nodes)),
            "share.coordinator.state.topic.replication.factor": str(nodes),
            "share.coordinator.state.topic.min.isr": str(min(2, nodes)),
        })
        settings.update({k: str(v) for k, v in (configs or {}).items()})
        try:
            # A port probed free can be taken by another process before the
            # node binds it; such a start is made again once, on new ports.
            for attempt in (1, 2):
                try:
                    self._start(nodes, settings)
                    break
                except ClusterError:
                    if attempt == 2 or not any("Address already in use" in _tail(n.log, 200)
                                               for n in self.nodes.values()):
                        raise
                    self._kill_all()
        except BaseException:
            self.close()
            raise

    def _start(self, count, settings):
        names = ["PLAINTEXT", "CONTROLLER"] + list(self.extra_listeners)
        for node in self.nodes.values():
            shutil.rmtree(node.dir, ignore_errors=True)
        self.nodes = {i: Node(i, os.path.join(self.scratch, f"node-{i}"), {name: free_port() for name in names})
                      for i in range(1, count + 1)}
        for node in self.nodes.values():
            self._write_config(node, settings)
        self._format()
        for node in self.nodes.values():
            self._spawn(node)
        self._wait_members(set(self.nodes), self.start_timeout)

    # -- addresses

    @property
    def bootstrap(self):
        return self.bootstrap_for("PLAINTEXT")

    def bootstrap_for(self, listener):
        return ",".join(f"127.0.0.1:{n.ports[listener]}" for n in self.nodes.values())

    # -- start-up

    def _write_config(self, node, settings):
        os.makedirs(os.path.join(node.dir, "data"))
        voters = ",".join(f"{n.id}@127.0.0.1:{n.ports['CONTROLLER']}" for n in self.nodes.values())
        protocols = {"PLAINTEXT": "PLAINTEXT", "CONTROLLER": "PLAINTEXT", **self.extra_listeners}
        advertised = [name for name in node.ports if name != "CONTROLLER"]
        props = {
            "process.roles": "broker,controller",
            "node.id": str(node.id),
            "controller.quorum.voters": voters,
            "listeners": ",".join(f"{name}://127.0.0.1:{port}" for name, port in node.ports.items()),
            "advertised.listeners": ",".join(f"{name}://127.0.0.1:{node.ports[name]}" for name in advertised),
            "listener.security.protocol.map": ",".join(f"{k}:{v}" for k, v in protocols.items()),
            "controller.listener.names": "CONTROLLER",
            "inter.broker.listener.name": "PLAINTEXT",
            "log.dirs": os.path.join(node.dir, "data"),
        }
        for k, v in settings.items():
            props[k] = v.replace("{node_id}", str(node.id)).replace("{node_dir}", node.dir)
        with open(os.path.join(node.dir, "server.properties"), "w") as f:
            f.writelines(f"{k}={v}\n" for k, v in props.items())
        with open(os.path.join(node.dir, "log4j2.properties"), "w") as f:
            f.write(LOG4J2.format(path=node.log))

    def _java(self, node, main, args, heap_mb):
        return [self.java, f"-Xms{heap_mb}m", f"-Xmx{heap_mb}m", *JVM_FLAGS, *self.jvm_flags,
                f"-Dlog4j2.configurationFile={os.path.join(node.dir, 'log4j2.properties')}",
                "-cp", self.classpath, main, *args]

    def _format(self):
        """Formats every node's log directory with one cluster id, all at once."""
        # URL-safe base64 may begin with "-": given as "--cluster-id=ID" so
        # that the format tool does not take it for an option.
        cluster_id = base64.urlsafe_b64encode(os.urandom(16)).decode().rstrip("=")
        scram = [arg for name, password in self.scram_users.items()
                 for arg in ("--add-scram", f"SCRAM-SHA-512=[name={name},password={password}]")]
        scram += [arg for name, level in self.features.items() for arg in ("--feature", f"{name}={level}")]
        procs = []
        for node in self.nodes.values():
            props = os.path.join(node.dir, "server.properties")
            with open(os.path.join(node.dir, "format.out"), "wb") as out:
                procs.append((node, subprocess.Popen(
                    self._java(node, "kafka.tools.StorageTool", ["format", f"--cluster-id={cluster_id}", "-c", props, *scram], 128),
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)))
        failed = []
        deadline = time.monotonic() + self.start_timeout
        for node, proc in procs:
            try:
                code = proc.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                code = "timeout"
            if code != 0:
                failed.append(f"node {node.id} ({code}):\n{_tail(os.path.join(node.dir, 'format.out'))}")
        if failed:
            raise ClusterError("formatting the log directories failed: " + "\n".join(failed))

    def _spawn(self, node):
        props = os.path.join(node.dir, "server.properties")
        with open(os.path.join(node.dir, "stdout"), "ab") as out:
            node.proc = subprocess.Popen(self._java(node, "kafka.Kafka", [props], self.heap_mb),
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         start_new_session=True, preexec_fn=_die_with_parent)
        node.paused = False

    # -- waits

    def _live(self):
        return [n for n in self.nodes.values() if n.running and not n.paused]

    def _exited(self, ids):
        for i in ids:
            node = self.nodes[i]
            if node.proc is not None and node.proc.poll() is not None:
                raise ClusterError(f"node {i} exited with {node.proc.returncode}\n{node.tail()}")

    def _wait(self, what, ready, timeout, watch=()):
        """Polls ready() (None or False: not yet) until it gives a value."""
        deadline = time.monotonic() + timeout
        last = None
        while True:
            self._exited(watch)
            try:
                value = ready()
                if value:
                    return value
            except (OSError, ClusterError, struct.error) as e:
                last = e
            if time.monotonic() >= deadline:
                tails = "\n".join(self.nodes[i].tail() for i in (watch or self.nodes))
                raise ClusterError(f"timed out after {timeout:.0f} s waiting for {what}"
                                   f"{f' (last: {last})' if last else ''}\n{tails}")
            time.sleep(0.1)

    def _wait_members(self, ids, timeout):
        """Until every live node's metadata lists every node in ids."""
        def ready():
            live = self._live()
            return bool(live) and all(ids <= set(metadata(n.port, [])[0]) for n in live)
        self._wait(f"nodes {sorted(ids)} in the metadata", ready, timeout, watch=ids)

    def _any_metadata(self, topics):
        errors = []
        for node in self._live():
            try:
                return metadata(node.port, topics)
            except OSError as e:
                errors.append(f"node {node.id}: {e}")
        raise ClusterError("no node answered: " + ("; ".join(errors) or "none running"))

    # -- topics and leaders

    def create_topic(self, name, partitions, replication, configs=None, timeout=30.0):
        """Creates the topic and waits until every live node knows a leader
        for each of its partitions."""
        last = None
        for node in self._live():
            try:
                error, message = create_topics(node.port, name, partitions, replication, configs or {},
                                               timeout_ms=int(timeout * 1000))
                break
            except OSError as e:
                last = e
        else:
            raise ClusterError(f"no node took the topic {name}: {last}")
        if error != 0:
            raise ClusterError(f"creating {name}: {ERROR_NAMES.get(error, error)}"
                               f"{': ' + message if message else ''}")

        def ready():
            for node in self._live():
                err, parts = metadata(node.port, [name])[1].get(name, (3, {}))
                if err != 0 or len(parts) != partitions or any(p[0] != 0 or p[1] < 0 for p in parts.values()):
                    return False
            return True
        self._wait(f"a leader for each partition of {name}", ready, timeout)

    def partitions(self, topic):
        """{partition: (leader, replicas, isr)} as one live node sees it."""
        error, parts = self._any_metadata([topic])[1].get(topic, (3, {}))
        if error != 0 and not parts:
            raise ClusterError(f"topic {topic}: {ERROR_NAMES.get(error, error)}")
        return {p: (leader, replicas, isr) for p, (_e, leader, replicas, isr) in sorted(parts.items())}

    def leader(self, topic, partition):
        """The partition's leader's node id (NO_LEADER, -1, while there is none)."""
        if partition not in (parts := self.partitions(topic)):
            raise ClusterError(f"{topic} has no partition {partition}")
        return parts[partition][0]

    def wait_leader(self, topic, partition, other_than=None, timeout=30.0):
        """Until the partition has a leader (not other_than); its node id."""
        def ready():
            leader = self.leader(topic, partition)
            return leader if leader != NO_LEADER and leader != other_than else None
        return self._wait(f"a leader for {topic}/{partition}"
                          f"{f' other than node {other_than}' if other_than else ''}", ready, timeout)

    # -- faults

    def _node(self, node_id):
        if node_id not in self.nodes:
            raise ClusterError(f"no node {node_id} (nodes {sorted(self.nodes)})")
        return self.nodes[node_id]

    def kill(self, node_id):
        """SIGKILL; returns once the process is gone."""
        node = self._node(node_id)
        if not node.running:
            raise ClusterError(f"node {node_id} is not running")
        node.proc.kill()
        node.proc.wait(timeout=10)
        node.paused = False

    def stop(self, node_id, timeout=30.0):
        """SIGTERM: the node's orderly stop (its leaderships handed over
        first); returns once the process is gone."""
        node = self._node(node_id)
        if not node.running:
            raise ClusterError(f"node {node_id} is not running")
        if node.paused:
            self.resume(node_id)
        node.proc.terminate()
        try:
            node.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise ClusterError(f"node {node_id} did not stop in {timeout:.0f} s\n{node.tail()}") from None

    def kill_leader(self, topic, partition):
        """Kills the partition's leader; its node id."""
        leader = self.leader(topic, partition)
        if leader == NO_LEADER:
            raise ClusterError(f"{topic}/{partition} has no leader")
        self.kill(leader)
        return leader

    def restart(self, *node_ids, timeout=None):
        """Starts killed nodes again, same ports and data, all at once (two
        of three are needed together for a quorum); waits until every live
        node lists each of them in its metadata."""
        nodes = [self._node(i) for i in node_ids]
        if running := [n.id for n in nodes if n.running]:
            raise ClusterError(f"node(s) {running} running")
        for node in nodes:
            self._spawn(node)
        self._wait_members(set(node_ids), timeout or self.start_timeout)

    def pause(self, node_id):
        node = self._node(node_id)
        if not node.running or node.paused:
            raise ClusterError(f"node {node_id} is not running unpaused")
        node.proc.send_signal(signal.SIGSTOP)
        node.paused = True

    def resume(self, node_id):
        node = self._node(node_id)
        if not node.running or not node.paused:
            raise ClusterError(f"node {node_id} is not paused")
        node.proc.send_signal(signal.SIGCONT)
        node.paused = False

    # -- the end

    def _kill_all(self):
        for node in self.nodes.values():
            if node.running:
                node.proc.kill()
        for node in self.nodes.values():
            if node.proc is not None:
                try:
                    node.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass

    def close(self):
        """Kills every node by its PID (the data goes with the scratch
        directory, so no orderly stop is owed to it), then removes it."""
        self._kill_all()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --- The command --------------------------------------------------------------

def _topic_arg(text):
    name, partitions, replication = text.split(":")
    return name, int(partitions), int(replication)


def _command(cluster, words):
    if not words:
        raise ClusterError("empty command")
    verb, args = words[0], words[1:]
    if verb in ("kill", "stop", "pause", "resume") and len(args) == 1:
        getattr(cluster, verb)(int(args[0]))
    elif verb == "restart" and args:
        cluster.restart(*(int(a) for a in args))
    elif verb == "kill-leader" and len(args) == 2:
        return str(cluster.kill_leader(args[0], int(args[1])))
    elif verb == "topic" and len(args) >= 3:
        configs = dict(kv.split("=", 1) for kv in args[3:])
        cluster.create_topic(args[0], int(args[1]), int(args[2]), configs)
    else:
        raise ClusterError(f"unknown command: {' '.join(words)}")
    return None


class _Stop(Exception):
    pass


def _on_signal(signo, _frame):
    raise _Stop()


def make_archive(path):
    """Starts one node that writes the classes its start loaded to path when
    it exits, stops it in order, and puts the archive in place."""
    partial = f"{path}.{os.getpid()}"
    with Cluster(nodes=1, jvm_flags=[f"-XX:ArchiveClassesAtExit={partial}"]) as cluster:
        cluster.create_topic("archive", 1, 1)
        cluster.stop(1)
        if not os.path.exists(partial):
            raise ClusterError(f"the node wrote no archive\n{cluster.nodes[1].tail()}")
    os.replace(partial, path)


def main():
    parser = argparse.ArgumentParser(description="A Kafka cluster on loopback, driven by commands on stdin.")
    parser.add_argument("--nodes", type=int, default=1)
    parser.add_argument("--topic", action="append", type=_topic_arg, default=[], metavar="NAME:PARTITIONS:REPLICATION")
    parser.add_argument("--config", action="append", default=[], metavar="KEY=VALUE", help="a broker property")
    parser.add_argument("--heap-mb", type=int, default=384)
    parser.add_argument("--make-archive", action="store_true",
                        help=f"write the class-data archive ({archive_path()}) and exit")
    opts = parser.parse_args()
    if opts.make_archive:
        try:
            make_archive(archive_path())
        except (Unavailable, ClusterError) as e:
            print(f"kafka_cluster: no archive: {e}", file=sys.stderr)
            return 1
        return 0
    signal.signal(signal.SIGTERM, _on_signal)
    signal.signal(signal.SIGINT, _on_signal)
    cluster = None
    try:
        started = time.monotonic()
        cluster = Cluster(nodes=opts.nodes, heap_mb=opts.heap_mb,
                          configs=dict(kv.split("=", 1) for kv in opts.config))
        for name, partitions, replication in opts.topic:
            cluster.create_topic(name, partitions, replication)
        print(cluster.bootstrap, flush=True)
        print("ready", flush=True)
        print(f"kafka_cluster: {opts.nodes} node(s) ready in {time.monotonic() - started:.1f} s, "
              f"logs in {cluster.scratch}", file=sys.stderr, flush=True)
        for line in sys.stdin:
            words = line.split()
            if words == ["stop"]:
                print("ok", flush=True)
                break
            try:
                answer = _command(cluster, words)
                print("ok" if answer is None else f"ok {answer}", flush=True)
            except (ClusterError, ValueError) as e:
                print(f"error: {str(e).splitlines()[0]}", flush=True)
                print(e, file=sys.stderr, flush=True)
    except _Stop:
        pass
    except Unavailable as e:
        print(f"kafka_cluster: unavailable: {e}", file=sys.stderr)
        return 3
    except ClusterError as e:
        print(f"kafka_cluster: {e}", file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if cluster is not None:
            cluster.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
