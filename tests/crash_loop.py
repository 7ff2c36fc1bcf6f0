"""Crash loop: a child process pushes numbered events over HTTP on several
connections, one per request on half of them and in batches of 1 to 50
(POST /push/batch, every other one gzip-compressed) on the others, while
kestreld is killed with SIGKILL at random moments (during start-up, while
relaying, during an orderly stop) and started again on the same buffer, the
Kafka peer up throughout, or (--real) a real 3-node Apache Kafka cluster
(tests/realkafka.py: 6 partitions, 3 replicas, min.insync.replicas 2, the
relay with acks -1). At the end every event that got a 200, alone or in its
batch, must be in Kafka, read back with kcat and decoded with python3-avro,
whole and unchanged; duplicates are counted.

With --exactly-once (a real cluster only) the relay runs under exactly-once
delivery (realkafka.ExactlyOnce: a transactional id and a progress topic of
the run's own) and the topic is read with read_committed: then no event may
be there twice. An event there that never got a 200 (the relay was killed
before it answered) is no fault under either delivery: it is counted apart.
With --leader-kills N a partition's leader is SIGKILLed N times while the
relay relays, and started again during the next relay's run.

The peer keeps only about 5 MB per partition, so its topic is read as it
grows, partition by partition from the next unread offset, and a record the
peer dropped before it was read fails the run instead of passing unseen. A
real cluster keeps every record: its topic is read once, at the end.

    /usr/bin/python3 tests/crash_loop.py [--kills N] [--seed S] [--slots N] [--real]
                                         [--exactly-once] [--leader-kills N] [--connections N]
        a long run from the command line; prints the report
    /usr/bin/python3 tests/crash_loop.py push PORT ACKS_FILE CONNECTIONS [PAUSE [FIRST]]
        the pusher (started by the run itself, or by another test)
"""

import argparse
import collections
import gzip
import hashlib
import http.client
import itertools
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from avro_decode import decoder
from harness import SCHEMA, Kestreld, free_port, wait_for
from harness import http as request
import realkafka
from kafka_test import TOPIC, Peer, kafka_config

PARTITIONS = 4
TAG = "crash"


def check_text(n):
    return f"n{n}-" + hashlib.sha1(str(n).encode()).hexdigest()[:16]


def event(n):
    return json.dumps({"aa": int(time.time()), "ab": n, "ag": 7 * n + 3, "ah": TAG,
                       "ai": check_text(n)}).encode()


def push_main(port, acks_path, connections, pause=0.0, first=0):
    """Pushes events `first`, `first` + 1, ... each once, on `connections` keep-alive
    connections (the odd-numbered ones in batches), each waiting `pause`
    seconds after a request, until SIGTERM; writes
    the number of every event answered 200 to `acks_path`, after the answer
    was read, with the moment it was read (time.monotonic(), the system's
    monotonic clock) and a "b" after those that came in a batch."""
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    lock = threading.Lock()
    numbers = itertools.count(first)
    out = open(acks_path, "w")

    def worker(batches, seed):
        rng = random.Random(seed)
        conn = None
        sent = 0
        while not stop.is_set():
            size = rng.randint(1, 50) if batches else 1
            with lock:
                first = next(numbers)
                for _ in range(size - 1):
                    next(numbers)
            batch = range(first, first + size)
            if batches:
                path, body, headers = "/push/batch", b"\n".join(event(n) for n in batch) + b"\n", {}
                if sent % 2 == 1:
                    body, headers = gzip.compress(body), {"Content-Encoding": "gzip"}
            else:
                path, body, headers = "/push", event(first), {}
            sent += 1
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                conn.request("POST", path, body=body, headers={"Content-Type": "application/json", **headers})
                resp = conn.getresponse()
                resp.read()
                if resp.status == 200:
                    at = time.monotonic()
                    with lock:
                        out.write("".join(f"{n} {at:.6f}{' b' if batches else ''}\n" for n in batch))
                        out.flush()
            except (OSError, http.client.HTTPException):
                if conn is not None:
                    conn.close()
                    conn = None
                time.sleep(0.02)  # the relay is down: try again soon, with the next numbers
            if pause:
                stop.wait(pause)

    threads = [threading.Thread(target=worker, args=(i % 2 == 1, i)) for i in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.close()


class Pusher:
    """The pusher as a child process, against the relay on `port`, numbering
    from `first`."""

    def __init__(self, port, acks_path, connections, pause=0.0, first=0):
        self.acks_path = acks_path
        here = os.path.dirname(os.path.abspath(__file__))
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "crash_loop.py"), "push", str(port),
                                      acks_path, str(connections), str(pause), str(first)], cwd=here)

    def count(self):
        try:
            return len(acknowledged(self.acks_path))
        except OSError:
            return 0

    def wait_acks(self, more, timeout=30):
        """Until `more` events beyond those acknowledged so far got a 200."""
        target = self.count() + more
        wait_for(lambda: self.count() >= target, timeout=timeout, step=0.1, what=f"{target} acknowledged events")

    def stop(self):
        """Stops pushing; the numbers answered 200."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)
        return set(acknowledged(self.acks_path))

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


class TopicReader:
    """Reads the topic as it grows and counts every value by event number.
    `committed`: reads with read_committed, where transaction markers and
    aborted records take offsets that are not read, so that offsets have
    gaps and no gap tells of a dropped record."""

    def __init__(self, bootstrap, partitions, topic=TOPIC, committed=False):
        self.bootstrap = bootstrap
        self.topic = topic
        self.committed = committed
        self.next = [0] * partitions
        self.decode = decoder(SCHEMA)
        self.counts = collections.Counter()
        self.corrupt = []
        self.records = 0

    def poll(self):
        for p in range(len(self.next)):
            isolation = realkafka.READ_COMMITTED if self.committed else []
            out = subprocess.run(["kcat", "-C", "-b", self.bootstrap, "-t", self.topic, "-p", str(p), *isolation,
                                  "-o", str(self.next[p]), "-e", "-q", "-f", "%o:%S:%s"],
                                 capture_output=True, timeout=120)
            if out.returncode != 0:
                raise AssertionError(f"kcat partition {p}: {out.stderr.decode()}")
            data, i = out.stdout, 0
            while i < len(data):
                colon = data.index(b":", i)
                offset = int(data[i:colon])
                colon2 = data.index(b":", colon + 1)
                size = int(data[colon + 1:colon2])
                value = data[colon2 + 1:colon2 + 1 + size]
                i = colon2 + 1 + size
                if offset != self.next[p] and not self.committed:
                    raise AssertionError(f"partition {p}: offset {offset} read where {self.next[p]} was "
                                         "expected: the peer dropped records before they were read")
                self.next[p] = offset + 1
                self.records += 1
                self.count(value)

    def count(self, value):
        try:
            v = self.decode(value)
        except Exception as e:  # any decoding failure is a corrupted record
            self.corrupt.append(f"undecodable ({e}): {value[:40]!r}")
            return
        if v["ah"] != TAG:
            return
        n = v["ab"]
        if v["ai"] != check_text(n) or v["ag"] != 7 * n + 3:
            self.corrupt.append(f"event {n} changed: {v}")
            return
        self.counts[n] += 1


def acknowledged(acks_path, batched=None):
    """{event number: when its 200 was read} from the pusher's file; the
    numbers of those that came in a batch are added to the set `batched`."""
    with open(acks_path) as f:
        # A pusher killed in a write leaves at most one last line without
        # its end: it is not counted.
        lines = f.read().split("\n")[:-1]
    # Fields: the number, the moment, "b" for an event that came in a batch.
    fields = [line.split() for line in lines if line.strip()]
    if batched is not None:
        batched.update(int(p[0]) for p in fields if len(p) > 2)
    return {int(p[0]): float(p[1]) for p in fields}


def start(peer, buffer_dir, port, slots, buffer_extra="", real_topic=None, exactly_once=None):
    """A relay on `buffer_dir`: against the peer, or against the cluster
    `peer` on `real_topic` (under `exactly_once`, a realkafka.ExactlyOnce,
    if given)."""
    if real_topic is not None:
        return realkafka.start_relay(peer.bootstrap, real_topic, port=port, slots=slots, buffer_dir=buffer_dir,
                                     level="error", exactly_once=exactly_once, buffer_extra=buffer_extra)

    def config(k):
        k.port = port
        text = kafka_config(k, peer.bootstrap)
        text = text.replace("subscriber_concurrency: 4", f"subscriber_concurrency: {slots}{buffer_extra}")
        text = text.replace("log_level: debug", "log_level: error")
        return text.replace(f"filepath: {k.path}/buffer", f"filepath: {buffer_dir}")
    return Kestreld(config_fn=config)


def stop_relay(k, what):
    """Stops the relay with SIGTERM; it must exit with 0 within 30 s."""
    k.signal(signal.SIGTERM)
    status = k.wait_exit(timeout=30)
    if status != 0:
        raise AssertionError(f"{what} ended with {status}: {k.stderr()[-2000:]}")
    k.close()


def buffer_size(k):
    status, _, body = request("GET", k.url("/buffer"), timeout=5)
    return json.loads(body)["size"] if status == 200 else None


class LeaderKills:
    """Kills a partition's leader during chosen relay runs and starts it
    again during the next one, one node down at a time: the two others
    keep every write's min.insync.replicas."""

    def __init__(self, cluster, topic, kills, count, rng):
        self.cluster, self.topic, self.rng = cluster, topic, rng
        # Spread over the loop, each one followed by a run that restarts it.
        self.at = {kills * (i + 1) // (count + 1) for i in range(count)}
        self.down = None
        self.victims = []

    def due(self, cycle):
        """Whether this cycle's relay run kills or restarts a node."""
        return cycle in self.at or self.down is not None

    def step(self):
        """Mid-run: restarts the node down, or kills a leader."""
        if self.down is not None:
            self.cluster.restart(self.down)
            self.down = None
            return
        realkafka.in_sync(self.cluster, self.topic)
        partition = self.rng.randrange(realkafka.PARTITIONS)
        self.down = self.cluster.kill_leader(self.topic, partition)
        self.victims.append({"partition": partition, "node": self.down})
        self.cluster.wait_leader(self.topic, partition, other_than=self.down)

    def heal(self):
        if self.down is not None:
            self.cluster.restart(self.down)
            self.down = None
        realkafka.in_sync(self.cluster, self.topic)


def run(kills, seed, slots=1000, connections=4, say=print, real=False, cluster=None, topic=TOPIC, pause=0.0,
        exactly_once=False, leader_kills=0, spacing=(0.2, 1.5)):
    """Runs the loop; returns the report (a dict). Raises on a fault of the
    harness itself (the relay not starting, the peer dropping records).
    `real`: against a 3-node Kafka cluster of its own (realkafka.Unavailable
    without one); `cluster`: against that running cluster instead, which
    stays up, on a new `topic`; either way the topic has
    realkafka.PARTITIONS partitions. `pause`: the pusher's wait after each
    request. `exactly_once`: the relay under exactly-once delivery, the topic
    read with read_committed (a real cluster only). `leader_kills`: partition
    leaders killed and restarted during the loop (a real cluster only).
    `spacing`: the range of a relay's run, in seconds, before it is killed."""
    rng = random.Random(seed)
    real_topic = None
    eos = None
    if (exactly_once or leader_kills) and cluster is None and not real:
        raise ValueError("exactly-once delivery and leader kills need a real cluster")
    if leader_kills and kills < 2 * leader_kills + 1:
        raise ValueError(f"{leader_kills} leader kills need more than {2 * leader_kills} relay kills")
    if cluster is not None or real:
        peer = cluster or realkafka.start_cluster()
        real_topic = topic
        try:
            realkafka.create_topic(peer, topic)
        except BaseException:
            if cluster is None:
                peer.close()
            raise
        partitions = realkafka.PARTITIONS
        if exactly_once:
            eos = realkafka.ExactlyOnce(topic)
        leaders = LeaderKills(peer, topic, kills, leader_kills, rng)
    else:
        peer = Peer(partitions=PARTITIONS)
        partitions = PARTITIONS
        leaders = None
    work = tempfile.mkdtemp(prefix="kestreld-crash-")
    buffer_dir = os.path.join(work, "buffer")
    acks_path = os.path.join(work, "acks")
    port = free_port()
    reader = TopicReader(peer.bootstrap, partitions, topic if real_topic else TOPIC, committed=eos is not None)
    pusher = subprocess.Popen(["/usr/bin/python3", os.path.abspath(__file__), "push", str(port), acks_path,
                               str(connections), str(pause)], cwd=os.path.dirname(os.path.abspath(__file__)))
    moments = collections.Counter()
    started = time.monotonic()
    k = None
    try:
        for cycle in range(kills):
            k = start(peer, buffer_dir, port, slots, real_topic=real_topic, exactly_once=eos)
            moment = rng.random()
            if leaders is not None and leaders.due(cycle):
                # A leader's kill or restart while this relay relays.
                moments["relaying"] += 1
                k.wait_listening(timeout=60)
                time.sleep(rng.uniform(*spacing) / 2)
                leaders.step()
                time.sleep(rng.uniform(*spacing) / 2)
            elif moment < 0.15:
                moments["start-up"] += 1
                time.sleep(rng.uniform(0, 0.3))
            else:
                k.wait_listening(timeout=60)
                time.sleep(rng.uniform(*spacing))
                if moment > 0.85:
                    moments["stop"] += 1
                    k.signal(signal.SIGTERM)
                    time.sleep(rng.uniform(0, 0.3))
                else:
                    moments["relaying"] += 1
            k.kill()
            if k.proc.returncode not in (-signal.SIGKILL, 0):
                raise AssertionError(f"kestreld ended with {k.proc.returncode}: {k.stderr()[-2000:]}")
            k.close()
            k = None
            read = ""
            if real_topic is None:
                reader.poll()
                read = f", {reader.records} records read"
            if say and (cycle + 1) % 10 == 0:
                say(f"crash loop: {cycle + 1} kills{read}")

        if leaders is not None:
            leaders.heal()
        # The last start drains the buffer: no push comes any more.
        k = start(peer, buffer_dir, port, slots, real_topic=real_topic, exactly_once=eos)
        k.wait_listening(timeout=60)
        pusher.send_signal(signal.SIGTERM)
        pusher.wait(timeout=60)
        wait_for(lambda: buffer_size(k) == 0, timeout=300, step=0.2, what="the buffer to drain")
        stop_relay(k, "the final stop")
        k = None
        reader.poll()

        with open(acks_path) as f:
            acks = [line.split() for line in f if line.strip()]
        acked = {int(a[0]) for a in acks}
        return dict(count(reader, acked), **{
            "kills": kills,
            "delivery": "exactly_once" if eos else "at_least_once",
            "moments": dict(moments),
            "leader_kills": leaders.victims if leaders is not None else [],
            "acknowledged_in_batches": sum(1 for a in acks if len(a) > 2),
            "seconds": round(time.monotonic() - started, 1),
        })
    finally:
        if pusher.poll() is None:
            pusher.kill()
            pusher.wait(timeout=10)
        if k is not None:
            k.close()
        if cluster is None:
            peer.close()
        shutil.rmtree(work, ignore_errors=True)


def count(reader, acked):
    """What the topic `reader` read holds against the numbers `acked`:
    lost (acknowledged, not there), duplicated (copies beyond the first),
    delivered without a 200 and corrupted."""
    delivered = set(reader.counts)
    lost = sorted(acked - delivered)
    return {
        "acknowledged": len(acked),
        "lost": len(lost),
        "lost_first": lost[:20],
        "duplicated": sum(c - 1 for c in reader.counts.values()),
        "duplicated_first": sorted(n for n, c in reader.counts.items() if c > 1)[:20],
        "most_copies": max(reader.counts.values(), default=0),
        "delivered_unacknowledged": len(delivered - acked),
        "corrupted": len(reader.corrupt),
        "corrupted_first": reader.corrupt[:5],
        "records": reader.records,
    }


def broken(report):
    """What the report shows that its delivery does not allow."""
    out = []
    if report["lost"]:
        out.append(f"{report['lost']} acknowledged events lost")
    if report["corrupted"]:
        out.append(f"{report['corrupted']} corrupted records")
    if report.get("delivery") == "exactly_once" and report["duplicated"]:
        out.append(f"{report['duplicated']} duplicates under exactly-once delivery")
    return out


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "push":
        push_main(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5]) if len(sys.argv) > 5 else 0.0,
                  int(sys.argv[6]) if len(sys.argv) > 6 else 0)
        return
    parser = argparse.ArgumentParser(description="kestreld crash loop against the Kafka peer or a real cluster")
    parser.add_argument("--kills", type=int, default=200)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--slots", type=int, default=1000)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--real", action="store_true", help="against a real 3-node Kafka cluster")
    parser.add_argument("--exactly-once", action="store_true",
                        help="the relay under exactly-once delivery, the topic read with read_committed (--real)")
    parser.add_argument("--leader-kills", type=int, default=0,
                        help="partition leaders killed and restarted during the loop (--real)")
    parser.add_argument("--pause", type=float, default=0.0, help="the pusher's wait after each request, s")
    args = parser.parse_args()
    if (args.exactly_once or args.leader_kills) and not args.real:
        parser.error("--exactly-once and --leader-kills need --real")
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print(f"crash loop: {args.kills} kills, seed {seed}, {args.slots} slots"
          f"{', real cluster' if args.real else ''}{', exactly once' if args.exactly_once else ''}"
          f"{f', {args.leader_kills} leader kills' if args.leader_kills else ''}", flush=True)
    report = run(args.kills, seed, slots=args.slots, connections=args.connections,
                 say=lambda s: print(s, flush=True), real=args.real, pause=args.pause,
                 exactly_once=args.exactly_once, leader_kills=args.leader_kills,
                 topic=f"crash-{seed}" if args.real else TOPIC)
    print(json.dumps(report, indent=2))
    problems = broken(report)
    for problem in problems:
        print(f"crash loop: {problem}", flush=True)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
