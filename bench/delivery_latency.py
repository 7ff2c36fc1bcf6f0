#!/usr/bin/python3
"""Push-to-Kafka latency of kestreld, seen from outside and from inside, idle
and beside a full wrk load.

    klock bench/delivery_latency.py [--build build] [--secs 20] [--rate 200] [--conns 64]
                                    [--modes idle,loaded] [--kafka mock|real[:N]] [--acks A]
                                    [--delivery at_least_once,exactly_once] [--txn-interval MS]

kestreld runs with librdkafka to tools/kafka-peer (3 partitions, 1,000 send
slots, linger 5 ms, acks 1: push_vs_nginx.py's "kafka" target). A probe
pushes --rate events per second, each marked with its sequence number, over
one keep-alive connection, and a consumer (kcat, live from the end of the
topic, fetch.wait.max.ms 1: its default long poll of 500 ms would dominate)
reads every record; the probe's latency is from just before its push
to the moment the consumer's output holds the mark. In mode "loaded" wrk
(-t2, --conns, bench/push.lua) pushes at full speed beside the probe.

--kafka real[:N] sends to N real Apache Kafka nodes instead
(bench/kafka_peers.py: the topic with the same 3 partitions, replication 3
and min.insync.replicas 2 on 3 nodes); --acks (default 1) is kafka.acks.
--delivery measures each kafka.delivery in turn in the same run, each with
a service and a topic of its own; under exactly_once (acks -1 needed) the
consumer reads with isolation.level=read_committed, so the latency includes
the wait for the transaction's commit.

Per mode: the probe's push -> consumer p50/p99/max, the probe's own push
answer p50/p99, and, from kestreld's metrics over the run,
kafka_delivery_latency_seconds (first append -> Kafka's delivery report,
every event) as p50/p99 interpolated in its buckets the way Prometheus's
histogram_quantile does, beside the mean produce call -> report time
(kafka_producer_produce_delay), and the CPU of each kestreld thread
(utime + stime from /proc, in % of one core) with the machine's busy share.
"""

import argparse
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time
import types

import kafka_peers
from push_vs_nginx import ROOT, TICK, Bench, machine_busy

MARK = re.compile(rb"probe-(\d{8})")


def metrics(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", "/metrics")
    text = c.getresponse().read().decode()
    c.close()
    return text


def buckets(text):
    return {float(m.group(1)): float(m.group(2)) for m in re.finditer(
        r'(?m)^kafka_delivery_latency_seconds_bucket\{le="([^"]+)"\} (\S+)$', text.replace('"+Inf"', '"inf"'))}


def value(text, name):
    m = re.search(rf"(?m)^{re.escape(name)} (\S+)$", text)
    return float(m.group(1)) if m else 0.0


def quantile(q, before, after):
    """histogram_quantile over the bucket increases between two scrapes."""
    bounds = sorted(after)
    counts = [after[b] - before.get(b, 0) for b in bounds]
    total = counts[-1]
    if total <= 0:
        return float("nan")
    rank = q * total
    prev_bound, prev_count = 0.0, 0.0
    for b, c in zip(bounds, counts):
        if c >= rank:
            if b == float("inf"):
                return prev_bound
            return prev_bound + (b - prev_bound) * (rank - prev_count) / max(c - prev_count, 1e-9)
        prev_bound, prev_count = b, c
    return bounds[-2]


def thread_ticks(pid):
    """Per thread (id, name): (CPU ticks, ns waited on a run queue, time
    slices), from /proc's stat and schedstat."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                _, waited, slices = (int(x) for x in f.read().split())
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        out[(tid, name)] = (int(fields[11]) + int(fields[12]), waited, slices)
    return out


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))] if xs else float("nan")


class Consumer:
    """kcat from the end of the topic; notes when each probe mark shows."""

    def __init__(self, bootstrap, topic, committed=False):
        self.seen = {}
        isolation = ["-X", "isolation.level=read_committed"] if committed else []
        self.proc = subprocess.Popen(["kcat", "-C", "-u", "-q", "-b", bootstrap, "-t", topic, "-o", "end", *isolation,
                                      # No long poll: a fetch answers at once, so the
                                      # consumer adds its fetch round trip only.
                                      "-X", "fetch.wait.max.ms=1", "-f", "%s\n"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        fd = self.proc.stdout.fileno()
        tail = b""
        while True:
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                return
            now = time.monotonic()
            data = tail + chunk
            for m in MARK.finditer(data):
                self.seen.setdefault(int(m.group(1)), now)
            tail = data[-20:]

    def close(self):
        self.proc.kill()
        self.proc.wait()


def probe(port, rate, secs, first, sent, answers):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    period = 1.0 / rate
    start = time.monotonic()
    n = 0
    while True:
        due = start + n * period
        now = time.monotonic()
        if due - start >= secs:
            break
        if due > now:
            time.sleep(due - now)
        seq = first + n
        body = json.dumps({"aa": int(time.time()), "ab": seq, "ad": 1, "ae": 1, "af": 1, "ag": 1, "ah": "FR",
                           "ai": "probe-%08d" % seq, "aj": 1, "ak": 1, "al": 1, "am": 1, "an": 0.5, "ao": "x",
                           "ap": 1, "aq": 0.5, "ar": 1})
        t0 = time.monotonic()
        sent[seq] = t0
        c.request("POST", "/push", body=body, headers={"Content-Type": "application/json"})
        c.getresponse().read()
        answers.append(time.monotonic() - t0)
        n += 1
    c.close()


def run(b, t, consumer, mode, args, first):
    sent, answers = {}, []
    pid = t.main_pid
    m0, th0, busy0 = metrics(t.metrics_port), thread_ticks(pid), machine_busy()
    p = threading.Thread(target=probe, args=(t.port, args.rate, args.secs, first, sent, answers))
    p.start()
    wrk = None
    if mode == "loaded":
        wrk = subprocess.run(["wrk", "-t2", f"-c{args.conns}", f"-d{args.secs}s", "-s",
                              os.path.join(ROOT, "bench", "push.lua"), f"http://127.0.0.1:{t.port}/push"],
                             capture_output=True, text=True).stdout
    p.join()
    m1, th1, busy1 = metrics(t.metrics_port), thread_ticks(pid), machine_busy()
    wall = args.secs
    b.wait_drained(t)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and len([s for s in sent if s in consumer.seen]) < len(sent):
        time.sleep(0.2)
    lat = [(consumer.seen[s] - sent[s]) * 1e3 for s in sent if s in consumer.seen]
    rps = re.search(r"rps=(\d+)", wrk or "")
    print(f"\n== {mode}: probe {args.rate}/s for {args.secs} s" + (f", wrk -c{args.conns} at {rps.group(1)} req/s"
                                                                    if rps else ""))
    print(f"probe push -> consumer: n={len(lat)}/{len(sent)} p50 {pct(lat, .5):.1f} ms, p99 {pct(lat, .99):.1f} ms, "
          f"max {max(lat) if lat else float('nan'):.1f} ms")
    print(f"probe push answer: p50 {pct(answers, .5) * 1e3:.2f} ms, p99 {pct(answers, .99) * 1e3:.2f} ms")
    b0, b1 = buckets(m0), buckets(m1)
    if not b1:  # a build without the histogram: the probe's figures only
        return first + len(sent)
    n = b1.get(float("inf"), 0) - b0.get(float("inf"), 0)
    delay = ((value(m1, "kafka_producer_produce_delay_sum") - value(m0, "kafka_producer_produce_delay_sum")) /
             max(value(m1, "kafka_producer_produce_delay_count") - value(m0, "kafka_producer_produce_delay_count"), 1))
    print(f"kafka_delivery_latency_seconds: n={n:.0f} p50 {quantile(.5, b0, b1) * 1e3:.1f} ms, "
          f"p99 {quantile(.99, b0, b1) * 1e3:.1f} ms; over 1 s: {n - (b1[1.0] - b0.get(1.0, 0)):.0f}; "
          f"mean produce call -> report {delay * 1e3:.1f} ms")
    print("latency buckets (events): " + ", ".join(
        f"<={b:g}s {b1[b] - b0.get(b, 0) - (b1[p] - b0.get(p, 0) if p is not None else 0):.0f}"
        for p, b in zip([None] + sorted(b1)[:-1], sorted(b1)) if b <= 1 or b == float("inf")))
    per = {}
    for key, v in th1.items():
        old = th0.get(key, (0, 0, 0))
        acc = per.setdefault(key[1], [0, 0, 0])
        for i in range(3):
            acc[i] += v[i] - old[i]
    busy = (busy1[0] - busy0[0]) / max(busy1[1] - busy0[1], 1)
    top = sorted(per.items(), key=lambda kv: -kv[1][0])[:8]
    print(f"machine busy {busy * 100:.0f} %; kestreld threads: % of a core, mean run-queue wait per time slice:")
    print("  " + ", ".join(f"{name} {v[0] * 100 / TICK / wall:.0f} % {v[1] / max(v[2], 1) / 1e6:.2f} ms"
                           for name, v in top))
    return first + len(sent)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--secs", type=int, default=20)
    ap.add_argument("--rate", type=int, default=200)
    ap.add_argument("--conns", type=int, default=64)
    ap.add_argument("--modes", default="idle,loaded")
    ap.add_argument("--acks", type=int, default=1, choices=[-1, 0, 1], help="kafka.acks")
    ap.add_argument("--delivery", default="at_least_once",
                    help="kafka.delivery values, comma-separated, each measured with its own service and topic")
    ap.add_argument("--txn-interval", type=int, default=100, help="kafka.transaction_interval under exactly_once, ms")
    kafka_peers.add_option(ap)
    args = ap.parse_args()
    os.chdir(ROOT)
    b = Bench(args)
    consumer = cluster = None
    try:
        if args.kafka[0] == "mock":
            peer = b.start_peer()
            where = "tools/kafka-peer"
        else:
            cluster = kafka_peers.start(args.kafka, args.build, topics=["bench", "bench-eos"], partitions=3)
            peer = (types.SimpleNamespace(pid=cluster.pids[0]), cluster.bootstrap)
            where = cluster.describe()
        print(f"{time.strftime('%Y-%m-%d %H:%M')} load average {os.getloadavg()[0]:.2f}; {where}, acks {args.acks}",
              flush=True)
        first = 0
        for delivery in args.delivery.split(","):
            # One service and topic per delivery; its consumer reads as that
            # delivery's consumers must (read_committed under exactly-once).
            eos = delivery == "exactly_once"
            topic = "bench-eos" if eos else "bench"
            extra = (f"\n  delivery: exactly_once\n  transactional_id: latency-bench\n"
                     f"  progress_topic: latency-bench-progress\n  transaction_interval: {args.txn_interval}ms"
                     if eos else "")
            b.start_kestreld(delivery, os.path.join(args.build, "cmd", "kestreld", "kestreld"), peer, acks=args.acks,
                             topic=topic, kafka_extra=extra)
            t = b.targets[delivery]
            if consumer:
                consumer.close()
            consumer = Consumer(peer[1], topic, committed=eos)
            time.sleep(2)  # the consumer's assignment
            print(f"\n### kafka.delivery {delivery}"
                  f"{f', transaction_interval {args.txn_interval} ms, consumer read_committed' if eos else ''}",
                  flush=True)
            for mode in args.modes.split(","):
                first = run(b, t, consumer, mode, args, first)
    finally:
        if consumer:
            consumer.close()
        b.close()
        if cluster:
            cluster.close()


if __name__ == "__main__":
    sys.exit(main())
