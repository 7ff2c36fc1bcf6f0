#!/usr/bin/python3
"""The failover replay's road to Kafka against the buffer's own, on the same
events, the same Kafka peer and the same number of sends in flight.

Usage (from the repository root, under the build lock; the build directory
needs kestreld, kafka-peer and fill_buffer):
    [LINGER_MS=5] flock /tmp/kestrel-build.lock bench/failover_replay.py \
        [--build DIR] [--lines N] [--batch B] [--repeat R] [--push-secs S] [--cases replay,drain,drain-eos,push] [--txn-intervals MS,...] [--txn-max-records N,...] [--profile]
        [--datums-baseline] [--baseline-each] [--variant NAME:KEY=VALUE,...] [--kafka mock|real[:NODES]] [--acks A] [--client KEY=VALUE ...] [W ...]

One fail.json of N events (default 1,000,000, about 130 bytes of JSON each)
is generated once; for each W (default 64 1000 10000), in this order:

  idle    kestreld with an empty failover tree: its threads and anonymous
          memory (RssAnon) once it listens, the reference for the cases below
  replay  kestreld with the file in its failover tree and
          failover.concurrency W: the rate is N over the time between the
          claim record ("renamed ...") and "Finished file", both the
          service's own time stamps
  drain   the same N events, encoded as the push path encodes them, already
          in the buffer (bench/fill_buffer), drained by the dispatcher with
          buffer.subscriber_concurrency W: from "Init queue" until
          produce_requests = N and the buffer is empty (polled every 20 ms);
          also the mean produce call → report time and the records in
          flight it gives (Little's law), which is W when the slots bind
  drain-eos  the drain again under kafka.delivery exactly_once, once per
          --txn-intervals value (kafka.transaction_interval, ms) and
          --txn-max-records value (kafka.transaction_max_records), right after
          the drain at the same W: from "Init queue" (init_transactions and
          the progress read included) until the buffer is empty; the records
          counted by a read_committed read-back, the transactions and the
          mean commit time from the service's metrics
  push    wrk (-t1 -c32, bench/push.lua) on /push for S seconds (default 5):
          once with no replay, then started together with a replay of the
          file at W (the process is stopped after wrk); requests/s, the
          slowest answer, errors

Each case reports, besides the rate: the process's CPU per line
(utime + stime at the end, start-up included), the most threads and the most
RssAnon sampled every 20 ms, the growth of RssAnon over the idle figure.
Every replay and drain case checks that every line reached Kafka:
produce_requests = N, produce_errors = 0, and the topic's offsets, read back
with kcat, account for N records.

--profile runs perf record on the service during the replay and drain cases
and prints the top symbols by self time, with the thread's name (their rates
are then not the figures to quote).

--kafka real[:NODES] sends to real Apache Kafka nodes (bench/kafka_peers.py)
instead of tools/kafka-peer: every case's topic is created with the 4
partitions the mock gives its topics, replication 3 and min.insync.replicas 2
on 3 nodes; each case then also reports the Produce requests its topic took,
counted in the brokers' request logs. --acks (default 1) is the service's
kafka.acks and the baseline's; --client adds kafka.client properties (for
the service and the baseline alike); --variant runs each repetition once
per named set of such properties (e.g. the partitioner's settings), in turn;
a property named baseline.KEY is KEY for the baseline alone; {W} in a value
is the case's W (baseline.queue.buffering.max.messages={W}: kcat holding no
more records than the service has sends in flight).

Baseline, same run, same peer: kcat -P producing the N lines asynchronously
with the producer properties the service gives librdkafka for these records
(acks, idempotence with acks -1, no compression, linger, the partitioner and
its sticky linger, no count of queued records) and the --client ones, the
client's own ceiling.
"""

import argparse
import itertools
import datetime
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import threading
import time
import urllib.request

import kafka_peers
from kafka_cluster import free_port  # kafka_peers put tools/ on the path
from procstatus import status_field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINGER_MS = int(os.environ.get("LINGER_MS", "5"))
TICK = os.sysconf("SC_CLK_TCK")
# What the service sets for keyless records and for the records its client
# holds (internal/producer/kafka/options.cpp: a partition kept for twice the
# linger, at least 10 ms; no count of the client's own, the send slots bound
# it), given to the baseline too.
SERVICE_PARTITIONING = {"partitioner": "consistent_random",
                        "sticky.partitioning.linger.ms": str(max(10, 2 * LINGER_MS)),
                        "queue.buffering.max.messages": "0"}
# In a --variant or --client value, the W of the case (say, kcat's queue
# bounded to the service's sends in flight at every W).
W_TOKEN = "{W}"
RUNS = itertools.count()  # a topic of its own for every case


def stamp(line):
    ts = re.search(r"ts=(\S+)", line).group(1)
    # Up to nine fraction digits; Python takes six.
    m = re.match(r"(.*T\d\d:\d\d:\d\d)(?:\.(\d+))?(.*)", ts)
    frac = (m.group(2) or "0")[:6].ljust(6, "0")
    zone = m.group(3).replace("Z", "+00:00")
    return datetime.datetime.fromisoformat(f"{m.group(1)}.{frac}{zone}").timestamp()


def record_stamp(text, needle):
    return stamp(next(l for l in text.splitlines() if needle in l))


def metric(port, name):
    text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10).read().decode()
    m = re.search(rf"(?m)^{name} (\S+)$", text)
    return float(m.group(1)) if m else None


def stored(bootstrap, topic):
    """The number of records the topic took: the sum over its partitions of
    the last offset + 1, read back with kcat (the peer keeps only the last
    few MB of each partition)."""
    out = subprocess.run(["kcat", "-C", "-b", bootstrap, "-t", topic, "-o", "beginning", "-e", "-q", "-f", "%p %o\n"],
                         capture_output=True, timeout=300, text=True).stdout
    last = {}
    for line in out.splitlines():
        p, o = map(int, line.split())
        last[p] = max(last.get(p, -1), o)
    return sum(o + 1 for o in last.values())


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime
    except OSError:
        return 0


def thread_ticks(pid):
    """utime + stime of every live thread of the process, by "name/tid"."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for t in tids:
        try:
            with open(f"/proc/{pid}/task/{t}/stat") as f:
                head, rest = f.read().rsplit(")", 1)
            fields = rest.split()
            out[f"{head.split('(', 1)[1]}/{t}"] = int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return out


def machine():
    """Busy and total jiffies of the whole machine (/proc/stat)."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    return sum(v) - v[3] - v[4], sum(v)


def busy_share(m0, m1):
    return (m1[0] - m0[0]) / max(1, m1[1] - m0[1])


def busiest(before, after, seconds, count=3):
    """The threads that took the most CPU between two thread_ticks, as shares
    of one core."""
    used = sorted(((after[k] - before.get(k, 0), k) for k in after), reverse=True)[:count]
    return ", ".join(f"{k.split('/')[0]} {t / TICK / seconds:.0%}" for t, k in used if t > 0)


class Sampler(threading.Thread):
    """The most threads and RssAnon (KiB) of a process, every 20 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.threads, self.anon = pid, 0, 0
        self.halt = threading.Event()
        self.start()

    def run(self):
        while not self.halt.is_set():
            self.threads = max(self.threads, status_field(self.pid, "Threads"))
            self.anon = max(self.anon, status_field(self.pid, "RssAnon"))
            self.halt.wait(0.02)

    def stop(self):
        self.halt.set()
        self.join()


# A --client or --variant property with this prefix is the baseline's alone
# (say, kcat's queue bounded to the service's sends in flight).
BASELINE_ONLY = "baseline."


def parse_variant(text):
    """ "NAME:KEY=VALUE,..." as (NAME, {KEY: VALUE}); no properties after the
    colon is the service as configured."""
    name, _, props = text.partition(":")
    return name, dict(kv.split("=", 1) for kv in props.split(",") if kv)


def client_map(props):
    """kafka.client as a YAML flow map member, or nothing."""
    props = {k: v for k, v in props.items() if not k.startswith(BASELINE_ONLY)}
    if not props:
        return ""
    return ", client: {" + ", ".join(f"{json.dumps(k)}: {json.dumps(v)}" for k, v in props.items()) + "}"


def baseline_props(args):
    """The librdkafka properties kcat -P gets: the service's for these records."""
    props = {"linger.ms": str(LINGER_MS), "acks": str(args.acks),
             "enable.idempotence": "true" if args.acks == -1 else "false", "compression.codec": "none",
             "max.in.flight.requests.per.connection": "5", **SERVICE_PARTITIONING}
    props.update((k.removeprefix(BASELINE_ONLY), v) for k, v in args.client.items())
    return props


def requests_note(args, topic, n, took):
    """The Produce requests the topic took, where the peer counts them."""
    count = args.peer.produce_requests(topic)
    if count is None:
        return ""
    return f"; {count:,} produce requests ({count / took:,.0f}/s, {n / max(count, 1):.1f} records each)"


class Service:
    """One kestreld in a temporary directory, stopped by PID."""

    def __init__(self, args, bootstrap, topic, slots, workers, fail_lines=None, buffer_from=None, batch=1000,
                 kafka_extra=""):
        build = args.build
        args.peer.topic(topic)
        self.tmp = tempfile.mkdtemp(prefix="kestrel-replay-bench-")
        os.makedirs(f"{self.tmp}/failover")
        if fail_lines is not None:
            os.makedirs(f"{self.tmp}/failover/x")
            shutil.copyfile(fail_lines, f"{self.tmp}/failover/x/fail.json")
        if buffer_from:
            shutil.copytree(buffer_from, f"{self.tmp}/buffer")
        self.port, self.mport = free_port(), free_port()
        with open(f"{self.tmp}/kestrel.yaml", "w") as f:
            f.write(f"""
general: {{bind_address: 127.0.0.1, bind_port: {self.port}, log_level: info}}
buffer: {{filepath: {self.tmp}/buffer, schema_file: {ROOT}/examples/event.avsc, subscriber_concurrency: {slots},
         items_soft_limit: 100000000}}
kafka: {{driver: kafka, topic: {topic}, brokers: {json.dumps(bootstrap.split(","))}, acks: {args.acks}, queue_buffering_max_ms: {LINGER_MS}{client_map(args.client)}{kafka_extra}}}
failover: {{directory: {self.tmp}/failover, batch_size: {batch}, concurrency: {workers}}}
metrics: {{host: 127.0.0.1, port: {self.mport}}}
""")
        self.out_path = f"{self.tmp}/stdout"
        self.out, self.looked, self.found = bytearray(), {}, set()
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen([os.path.join(build, "cmd", "kestreld", "kestreld"), "-cfg",
                                          f"{self.tmp}/kestrel.yaml"], stdout=out, stderr=subprocess.DEVNULL,
                                         cwd=self.tmp)
        self.sampler = Sampler(self.proc.pid)

    def text(self):
        """The service's standard output so far."""
        self.poll()
        return self.out.decode(errors="replace")

    def poll(self):
        with open(self.out_path, "rb") as f:
            f.seek(len(self.out))
            self.out += f.read()

    def has(self, needle):
        """Whether the output holds `needle`, looking only at what came since
        the last look: a replay logs tens of thousands of sampled records, and
        reading them all again at every poll would take a core from the
        service being measured."""
        if needle in self.found:
            return True
        self.poll()
        key = needle.encode()
        start = max(0, self.looked.get(needle, 0) - len(key))
        self.looked[needle] = len(self.out)
        if self.out.find(key, start) < 0:
            return False
        self.found.add(needle)
        return True

    def wait(self, done, what, timeout):
        deadline = time.monotonic() + timeout
        while not done():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"{what}: not reached: {self.text()[-2000:]}")
            time.sleep(0.02)

    def listening(self):
        def up():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return True
            except OSError:
                return False
        self.wait(up, "listening", 60)

    def metric(self, name):
        return metric(self.mport, name)

    def close(self):
        self.sampler.stop()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def committed_records(bootstrap, topic):
    """The records a read_committed consumer reads from the topic (offsets
    do not count them: each transaction's marker takes one)."""
    out = subprocess.run(["kcat", "-C", "-b", bootstrap, "-t", topic, "-o", "beginning", "-e", "-q",
                          "-X", "isolation.level=read_committed", "-f", "%p\n"],
                         capture_output=True, timeout=600, text=True).stdout
    return len(out.splitlines())


def check_delivered(s, bootstrap, topic, want, committed=False):
    requests = s.metric("kafka_producer_produce_requests")
    errors = s.metric("kafka_producer_produce_errors")
    count = committed_records(bootstrap, topic) if committed else stored(bootstrap, topic)
    if (requests, errors, count) != (want, 0, want):
        raise SystemExit(f"{topic}: not every line reached Kafka: requests {requests}, errors {errors}, "
                         f"stored {count}, want {want}")


def idle(args, bootstrap, w):
    s = Service(args, bootstrap, f"idle-{w}", 1000, w)
    try:
        s.listening()
        time.sleep(1.5)  # the samplers and the producer's first ticks
        return {"threads": status_field(s.proc.pid, "Threads"), "anon": status_field(s.proc.pid, "RssAnon")}
    finally:
        s.close()


def profiled(s, until, what, limit):
    """perf record of the service (every thread) until until() holds; the
    top symbols by self time."""
    data = f"{s.tmp}/perf.data"
    perf = subprocess.Popen(["perf", "record", "-q", "-F", "999", "-g", "-p", str(s.proc.pid), "-o", data],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    s.wait(until, what, 7200)
    perf.send_signal(signal.SIGINT)
    perf.wait(timeout=60)
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", "comm,sym",
                             "--percent-limit", str(limit), "-g", "none"], capture_output=True, text=True).stdout
    return "\n".join(l for l in report.splitlines() if l.strip() and not l.startswith("#"))


def replay(args, bootstrap, w, lines_path, n, ref):
    topic = f"replay-{w}-{next(RUNS)}"
    s = Service(args, bootstrap, topic, 1000, w, fail_lines=lines_path, batch=args.batch)
    try:
        finished = lambda: s.has("Finished file") or s.has("found error")
        s.wait(lambda: s.has("Starting to process"), "the replay", 60)
        before, m0 = thread_ticks(s.proc.pid), machine()
        if args.profile:
            print(profiled(s, finished, "the replay", args.profile_limit), flush=True)
        s.wait(finished, "the replay", 7200)
        end_anon = status_field(s.proc.pid, "RssAnon")
        ticks = cpu_ticks(s.proc.pid)
        after, m1 = thread_ticks(s.proc.pid), machine()
        text = s.text()
        if "found error" in text:
            raise SystemExit(f"replay failed: {text[-2000:]}")
        took = record_stamp(text, "Finished file") - record_stamp(text, "Starting to process")
        check_delivered(s, bootstrap, topic, n)
        s.sampler.stop()
        return {"rate": n / took, "took": took, "cpu_us": ticks / TICK * 1e6 / n, "threads": s.sampler.threads,
                "anon_growth": s.sampler.anon - ref["anon"], "end_growth": end_anon - ref["anon"],
                "busiest": busiest(before, after, took), "machine": busy_share(m0, m1),
                "requests": requests_note(args, topic, n, took)}
    finally:
        s.close()


def exactly_once(run, interval_ms, max_records):
    """The kafka section's keys of a drain under exactly-once delivery, with
    a transactional id and a progress topic of its own."""
    return (f", delivery: exactly_once, transactional_id: bench-{run}, progress_topic: bench-progress-{run}, "
            f"transaction_interval: {interval_ms}ms, transaction_max_records: {max_records}")


def drain(args, bootstrap, w, buffer_dir, n, ref, interval_ms=None, max_records=None):
    run = next(RUNS)
    topic = f"drain-{w}-{run}"
    extra = "" if interval_ms is None else exactly_once(run, interval_ms, max_records)
    s = Service(args, bootstrap, topic, w, 1, buffer_from=buffer_dir, kafka_extra=extra)
    try:
        s.wait(lambda: s.has("Init queue"), "the start", 60)
        before, m0 = thread_ticks(s.proc.pid), machine()
        drained = lambda: (s.metric("kafka_producer_produce_requests") or 0) >= n and s.metric("circular_buffer_items") == 0
        if args.profile:
            print(profiled(s, drained, "the drain", args.profile_limit), flush=True)
        s.wait(drained, "the drain", 3600)
        end = time.time()
        ticks = cpu_ticks(s.proc.pid)
        after, m1 = thread_ticks(s.proc.pid), machine()
        took = end - record_stamp(s.text(), "Init queue")
        # The mean time from produce call to report, and by Little's law the
        # records in flight on average: W when the send slots bind the rate.
        delay = (s.metric("kafka_producer_produce_delay_sum") or 0) / max(1, s.metric("kafka_producer_produce_delay_count") or 0)
        check_delivered(s, bootstrap, topic, n, committed=interval_ms is not None)
        s.sampler.stop()
        commits = s.metric("kafka_producer_transactions_committed") or 0
        return {"rate": n / took, "took": took, "cpu_us": ticks / TICK * 1e6 / n, "threads": s.sampler.threads,
                "commits": commits, "commit_ms": (s.metric("kafka_producer_transaction_commit_delay_sum") or 0)
                / max(1, commits) * 1e3,
                "anon_growth": s.sampler.anon - ref["anon"], "busiest": busiest(before, after, took),
                "machine": busy_share(m0, m1), "requests": requests_note(args, topic, n, took),
                "delay_ms": delay * 1e3, "in_flight": delay * n / took}
    finally:
        s.close()


# Between the datums in the file kcat -P reads: bytes no datum of these
# events holds (export_datums checks that the file splits into N).
DATUM_SEPARATOR = "<kestrel-datum-end>"


def baseline(args, bootstrap, path, delimiter, n):
    """kcat -P producing the records of `path` (split at `delimiter`) with
    baseline_props: its rate and CPU per record, the topic checked."""
    topic = f"baseline-{next(RUNS)}"
    args.peer.topic(topic)
    used0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    subprocess.run(["kcat", "-P", "-b", bootstrap, "-t", topic, "-D", delimiter,
                    *(x for k, v in baseline_props(args).items() for x in ("-X", f"{k}={v}")), "-l", path],
                   check=True, timeout=600)
    took = time.monotonic() - t0
    used1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (used1.ru_utime - used0.ru_utime) + (used1.ru_stime - used0.ru_stime)
    if stored(bootstrap, topic) != n:
        raise SystemExit(f"the baseline did not store every record ({topic})")
    return {"rate": n / took, "took": took, "cpu_us": cpu * 1e6 / n, "requests": requests_note(args, topic, n, took)}


def export_datums(args, bootstrap, buffer_dir, n, work):
    """The bytes the service sends for the N events: the buffer drained once
    (untimed) into a topic of its own, read back with kcat into a file of
    datums separated by DATUM_SEPARATOR."""
    topic = f"datums-{next(RUNS)}"
    s = Service(args, bootstrap, topic, 10000, 1, buffer_from=buffer_dir)
    try:
        s.wait(lambda: s.has("Init queue"), "the start", 60)
        s.listening()
        s.wait(lambda: (s.metric("kafka_producer_produce_requests") or 0) >= n and s.metric("circular_buffer_items") == 0,
               "the datums' drain", 3600)
    finally:
        s.close()
    path = f"{work}/datums.bin"
    with open(path, "wb") as out:
        subprocess.run(["kcat", "-C", "-b", bootstrap, "-t", topic, "-o", "beginning", "-e", "-q", "-D", "",
                        "-f", f"%s{DATUM_SEPARATOR}"], stdout=out, check=True, timeout=600)
    with open(path, "rb") as f:
        parts = f.read().split(DATUM_SEPARATOR.encode())
    if len(parts) != n + 1 or parts[-1]:
        raise SystemExit(f"{path}: {len(parts) - 1} datums, want {n}")
    return path


def wrk(port, secs):
    out = subprocess.run(["wrk", "-t1", "-c32", f"-d{secs}s", "--latency", "-s", os.path.join(ROOT, "bench", "push.lua"),
                          f"http://127.0.0.1:{port}/push"], capture_output=True, text=True, timeout=secs + 60).stdout
    result = dict(kv.split("=") for kv in re.search(r"RESULT (.*)", out).group(1).split())
    mx = re.search(r"Latency\s+\S+\s+\S+\s+(\S+)", out).group(1)
    unit = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}
    value, suffix = re.match(r"([\d.]+)(\w+)", mx).groups()
    return {"rps": float(result["rps"]), "max_s": float(value) * unit[suffix],
            "errors": int(result["errors"]) + int(result["non2xx"]), "requests": int(result["requests"])}


def push(args, bootstrap, w, lines_path):
    """Push throughput without, then with, a replay at W, in one process each.
    The replay's own delivery is checked by the replay case; here the
    process stops once wrk is done."""
    s = Service(args, bootstrap, f"push-idle-{w}", 1000, w)
    try:
        s.listening()
        alone = wrk(s.port, args.push_secs)
    finally:
        s.close()
    s = Service(args, bootstrap, f"push-replay-{w}", 1000, w, fail_lines=lines_path)
    try:
        s.wait(lambda: s.has("Starting to process"), "the replay", 60)
        s.listening()
        during = wrk(s.port, args.push_secs)
        during["overlap"] = not s.has("Finished file")
        return alone, during
    finally:
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--lines", type=int, default=1_000_000)
    ap.add_argument("--push-secs", type=int, default=5)
    ap.add_argument("--batch", type=int, default=1000, help="failover.batch_size")
    ap.add_argument("--repeat", type=int, default=1, help="replay and drain cases per W, alternated; medians")
    ap.add_argument("--cases", default="replay,drain,push",
                    help="of replay, drain, drain-eos (the drain under exactly-once delivery), push")
    ap.add_argument("--txn-intervals", default="100",
                    help="kafka.transaction_interval values of the drain-eos case, in ms, comma-separated")
    ap.add_argument("--txn-max-records", default="10000",
                    help="kafka.transaction_max_records values of the drain-eos case, comma-separated")
    ap.add_argument("--profile", action="store_true", help="perf record the replay and drain cases (slows them)")
    ap.add_argument("--profile-limit", type=float, default=1.5, help="the smallest share of a symbol shown")
    ap.add_argument("--datums-baseline", action="store_true",
                    help="a second baseline: kcat -P producing the Avro datums the service sends")
    ap.add_argument("--baseline-each", action="store_true",
                    help="the baselines again before each replay and drain pair, the shares against them")
    ap.add_argument("--variant", action="append", default=[], metavar="NAME:KEY=VALUE[,KEY=VALUE]",
                    help="kafka.client properties added for the service and the baseline (with none: nothing); "
                         "with several, every repetition runs each in turn")
    ap.add_argument("--acks", type=int, default=1, choices=[-1, 0, 1], help="kafka.acks, and the baseline's acks")
    ap.add_argument("--client", action="append", default=[], metavar="KEY=VALUE",
                    help="a kafka.client property for the service and the baseline")
    kafka_peers.add_option(ap)
    ap.add_argument("w", type=int, nargs="*", default=[64, 1000, 10000])
    args = ap.parse_args()
    args.client = dict(kv.split("=", 1) for kv in args.client)
    client = args.client
    args.variants = [parse_variant(v) for v in args.variant] or [("", {})]
    args.build = os.path.abspath(args.build)
    cases = args.cases.split(",")
    args.txn_intervals = [int(x) for x in args.txn_intervals.split(",")]
    args.txn_max_records = [int(x) for x in args.txn_max_records.split(",")]
    n = args.lines

    work = tempfile.mkdtemp(prefix="kestrel-replay-bench-data-")
    args.peer = None
    try:
        lines_path = f"{work}/fail.json"
        with open(lines_path, "w") as f:
            for i in range(n):
                f.write(json.dumps({"aa": 1700000000 + i, "ab": i, "ag": 3, "ah": "FR", "ai": "example.org",
                                    "ao": f"session-{i}", "an": 0.25}) + "\n")
        buffer_dir = f"{work}/buffer"
        if "drain" in cases or "drain-eos" in cases:
            with open(lines_path, "rb") as f:
                filled = subprocess.run([os.path.join(args.build, "bench", "fill_buffer"),
                                         os.path.join(ROOT, "examples", "event.avsc"), buffer_dir],
                                        stdin=f, capture_output=True, text=True, timeout=600)
            if filled.returncode != 0 or int(filled.stdout) != n:
                raise SystemExit(f"fill_buffer: {filled.stderr}{filled.stdout}")

        args.peer = kafka_peers.start(args.kafka, args.build)
        bootstrap = args.peer.bootstrap
        print(f"{time.strftime('%Y-%m-%d %H:%M')} load average {os.getloadavg()[0]:.2f}; {args.peer.describe()}",
              flush=True)
        print(f"{n:,} lines, linger {LINGER_MS} ms, batch {args.batch}, acks {args.acks}"
              f"{', kafka.client ' + str(args.client) if args.client else ''}; baseline properties: "
              f"{' '.join(f'{k}={v}' for k, v in baseline_props(args).items())}", flush=True)
        baselines = [("the JSON lines", lines_path, "\n")]
        if args.datums_baseline:
            baselines.append(("the Avro datums", export_datums(args, bootstrap, buffer_dir, n, work), DATUM_SEPARATOR))
        # The rates below are given as shares of the last baseline: the
        # very records the service sends, where there is one.
        def run_baselines(label):
            for what, path, delimiter in baselines:
                b = baseline(args, bootstrap, path, delimiter, n)
                print(f"{label}kcat -P async, {what}: {b['rate']:,.0f} lines/s ({b['took']:.2f} s), "
                      f"{b['cpu_us']:.1f} us CPU/line{b['requests']}", flush=True)
            return b["rate"]

        base = run_baselines("baseline " if not args.baseline_each else "baseline (untimed: the broker's warm-up) ")

        for w in args.w:
            ref = idle(args, bootstrap, w)
            print(f"W {w}: idle: {ref['threads']} threads, RssAnon {ref['anon'] / 1024:.1f} MiB", flush=True)
            rates = {name: ([], [], []) for name, _ in args.variants}  # replays, drains, drain shares
            txn_cases = [(ms, r) for ms in args.txn_intervals for r in args.txn_max_records]
            eos = {(name, ms, r): [] for name, _ in args.variants for ms, r in txn_cases}  # exactly-once drains
            for _ in range(args.repeat):
                for name, props in args.variants:
                    args.client = {k: v.replace(W_TOKEN, str(w)) for k, v in {**client, **props}.items()}
                    at = f"W {w}{f' [{name}]' if name else ''}:"
                    replays, drains, shares = rates[name]
                    if args.baseline_each:
                        base = run_baselines(f"{at} baseline ")
                    if "replay" in cases:
                        r = replay(args, bootstrap, w, lines_path, n, ref)
                        replays.append(r["rate"])
                        print(f"{at} replay: {r['rate']:,.0f} lines/s ({r['took']:.2f} s, {r['rate'] / base:.3f} of kcat), "
                              f"{r['cpu_us']:.1f} us CPU/line, {r['threads']} threads at most, RssAnon +{r['anon_growth'] / 1024:.1f} MiB "
                              f"at most, +{r['end_growth'] / 1024:.1f} MiB at the end; busiest threads: {r['busiest']}; "
                              f"machine busy {r['machine']:.0%}{r['requests']}", flush=True)
                    if "drain" in cases:
                        d = drain(args, bootstrap, w, buffer_dir, n, ref)
                        last_drain = d["rate"]
                        drains.append(d["rate"])
                        shares.append(d["rate"] / base)
                        print(f"{at} drain:  {d['rate']:,.0f} lines/s ({d['took']:.2f} s, {d['rate'] / base:.3f} of kcat), "
                              f"{d['cpu_us']:.1f} us CPU/line, {d['threads']} threads at most, RssAnon +{d['anon_growth'] / 1024:.1f} MiB "
                              f"at most; produce call to report {d['delay_ms']:.1f} ms on average, {d['in_flight']:,.0f} in flight; "
                              f"busiest threads: {d['busiest']}; machine busy {d['machine']:.0%}{d['requests']}", flush=True)
                    for interval_ms, records in (txn_cases if "drain-eos" in cases else []):
                        e = drain(args, bootstrap, w, buffer_dir, n, ref, interval_ms=interval_ms, max_records=records)
                        eos[name, interval_ms, records].append(e["rate"])
                        against = f", {e['rate'] / last_drain:.3f} of the drain before it" if "drain" in cases else ""
                        print(f"{at} drain exactly-once, transaction_interval {interval_ms} ms, "
                              f"transaction_max_records {records:,}: {e['rate']:,.0f} lines/s "
                              f"({e['took']:.2f} s{against}), {e['commits']:,.0f} transactions, "
                              f"commit {e['commit_ms']:.1f} ms on average, {e['cpu_us']:.1f} us CPU/line, "
                              f"{e['threads']} threads at most, RssAnon +{e['anon_growth'] / 1024:.1f} MiB at most; "
                              f"busiest threads: {e['busiest']}; "
                              f"machine busy {e['machine']:.0%}", flush=True)
            args.client = client
            for (name, interval_ms, records), got in eos.items():
                drains = rates[name][1]
                share = f", {statistics.median(got) / statistics.median(drains):.2f} of the drain's median" if drains else ""
                print(f"W {w}{f' [{name}]' if name else ''}: drain exactly-once {interval_ms} ms, {records:,} records, "
                      f"median of {len(got)}: "
                      f"{statistics.median(got):,.0f} lines/s{share}", flush=True)
            for name, (replays, drains, shares) in rates.items():
                at = f"W {w}{f' [{name}]' if name else ''}:"
                if replays and drains:
                    r, d = statistics.median(replays), statistics.median(drains)
                    print(f"{at} median of {args.repeat}: replay {r:,.0f} lines/s, drain {d:,.0f} lines/s, "
                          f"replay / drain = {r / d:.2f}", flush=True)
                if drains:
                    print(f"{at} drain, median of {len(drains)}: {statistics.median(drains):,.0f} lines/s, "
                          f"{statistics.median(shares):.2f} of kcat ({', '.join(f'{x:.2f}' for x in shares)})", flush=True)
            if "push" in cases:
                alone, during = push(args, bootstrap, w, lines_path)
                print(f"W {w}: push alone: {alone['rps']:,.0f} req/s, slowest {alone['max_s'] * 1000:.0f} ms, "
                      f"{alone['errors']} errors; during the replay: {during['rps']:,.0f} req/s "
                      f"({during['rps'] / alone['rps']:.2f}), slowest {during['max_s'] * 1000:.0f} ms, "
                      f"{during['errors']} errors{'' if during['overlap'] else ' (the replay ended first)'}",
                      flush=True)
        for what, path, delimiter in baselines:
            b = baseline(args, bootstrap, path, delimiter, n)
            print(f"baseline again at the end, {what}: {b['rate']:,.0f} lines/s ({b['took']:.2f} s), "
                  f"{b['cpu_us']:.1f} us CPU/line{b['requests']}", flush=True)
    finally:
        if args.peer:
            args.peer.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
