#!/usr/bin/python3
"""Replay rate of one failover file against the Kafka peer.

Usage (from the repository root, under the build lock):
    [LINGER_MS=5] klock bench/failover_replay.py [build-dir] [lines] [concurrency ...]

For each replay concurrency, kestreld (from build-dir, Release) starts with
a failover tree holding one fail.json of `lines` events; the rate is lines
divided by the time between the claim record ("renamed ...") and "Finished
file", both taken from the service's own time stamps. Every line is checked
to have reached Kafka: produce_requests = lines, produce_errors = 0, and the
topic's offsets account for `lines` records (read back with kcat).

Baseline, same run, same peer: kcat -P producing the same number of values
(the file's lines) asynchronously with the same linger, i.e. the client's
own ceiling without a synchronous send per worker.
"""

import datetime
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-release"))
LINES = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
CONCURRENCY = [int(x) for x in sys.argv[3:]] or [4, 16, 64, 256]
LINGER_MS = int(os.environ.get("LINGER_MS", "5"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_peer():
    peer = subprocess.Popen([os.path.join(BUILD, "tools", "kafka-peer")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = []
    deadline = time.monotonic() + 10
    buf = b""
    while len(lines) < 2:
        if time.monotonic() > deadline or not select.select([peer.stdout], [], [], 1)[0]:
            if time.monotonic() > deadline:
                raise SystemExit("kafka-peer did not start")
            continue
        buf += os.read(peer.stdout.fileno(), 4096)
        *done, buf = buf.split(b"\n")
        lines += [l.decode().strip() for l in done]
    return peer, lines[0]


def stamp(line):
    ts = re.search(r"ts=(\S+)", line).group(1)
    # Up to nine fraction digits; Python takes six.
    m = re.match(r"(.*T\d\d:\d\d:\d\d)(?:\.(\d+))?(.*)", ts)
    frac = (m.group(2) or "0")[:6].ljust(6, "0")
    zone = m.group(3).replace("Z", "+00:00")
    return datetime.datetime.fromisoformat(f"{m.group(1)}.{frac}{zone}").timestamp()


def metric(port, name):
    text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10).read().decode()
    m = re.search(rf"(?m)^{name} (\S+)$", text)
    return float(m.group(1)) if m else None


def stored(bootstrap, topic):
    """The number of records the topic took: the sum over its partitions of
    the last offset + 1, read back with kcat (the peer keeps only the last
    few MB of each partition)."""
    out = subprocess.run(["kcat", "-C", "-b", bootstrap, "-t", topic, "-o", "beginning", "-e", "-q", "-f", "%p %o\n"],
                         capture_output=True, timeout=120, text=True).stdout
    last = {}
    for line in out.splitlines():
        p, o = map(int, line.split())
        last[p] = max(last.get(p, -1), o)
    return sum(o + 1 for o in last.values())


def replay(bootstrap, concurrency, lines_text):
    topic = f"replay-{concurrency}"
    with tempfile.TemporaryDirectory(prefix="kestrel-replay-bench-") as tmp:
        os.makedirs(f"{tmp}/failover/x")
        with open(f"{tmp}/failover/x/fail.json", "w") as f:
            f.write(lines_text)
        port, mport = free_port(), free_port()
        with open(f"{tmp}/kestrel.yaml", "w") as f:
            f.write(f"""
general: {{bind_address: 127.0.0.1, bind_port: {port}, log_level: info}}
buffer: {{filepath: {tmp}/buffer, schema_file: {ROOT}/examples/event.avsc, subscriber_concurrency: 64,
         items_soft_limit: 100000000}}
kafka: {{driver: kafka, topic: {topic}, brokers: ["{bootstrap}"], acks: 1, queue_buffering_max_ms: {LINGER_MS}}}
failover: {{directory: {tmp}/failover, batch_size: 1000, concurrency: {concurrency}}}
metrics: {{host: 127.0.0.1, port: {mport}}}
""")
        out_path = f"{tmp}/stdout"
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([os.path.join(BUILD, "cmd", "kestreld", "kestreld"), "-cfg", f"{tmp}/kestrel.yaml"],
                                    stdout=out, stderr=subprocess.DEVNULL, cwd=tmp)
        try:
            deadline = time.monotonic() + 900
            while True:
                text = open(out_path).read()
                if "Finished file" in text or "found error" in text:
                    break
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit(f"replay did not finish: {text[-2000:]}")
                time.sleep(0.2)
            begin = stamp(next(l for l in text.splitlines() if "Starting to process" in l))
            end = stamp(next(l for l in text.splitlines() if "Finished file" in l))
            requests = metric(mport, "kafka_producer_produce_requests")
            errors = metric(mport, "kafka_producer_produce_errors")
            count = stored(bootstrap, topic)
            if (requests, errors, count) != (LINES, 0, LINES):
                raise SystemExit(f"not every line reached Kafka: requests {requests}, errors {errors}, stored {count}")
            return LINES / (end - begin), end - begin
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def baseline(bootstrap, lines_text):
    topic = "baseline"
    with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
        f.write(lines_text)
        f.flush()
        t0 = time.monotonic()
        subprocess.run(["kcat", "-P", "-b", bootstrap, "-t", topic, "-X", f"linger.ms={LINGER_MS}", "-X", "acks=1",
                        "-l", f.name], check=True, timeout=300)
        took = time.monotonic() - t0
    count = stored(bootstrap, topic)
    if count != LINES:
        raise SystemExit(f"baseline stored {count} of {LINES}")
    return LINES / took, took


def main():
    lines_text = "".join(json.dumps({"aa": 1700000000 + i, "ab": i, "ag": 3, "ah": "FR", "ai": "example.org",
                                     "ao": f"session-{i}", "an": 0.25}) + "\n" for i in range(LINES))
    peer, bootstrap = start_peer()
    try:
        rate, took = baseline(bootstrap, lines_text)
        print(f"baseline kcat -P async, linger {LINGER_MS} ms: {rate:,.0f} lines/s ({took:.2f} s)", flush=True)
        for c in CONCURRENCY:
            r, t = replay(bootstrap, c, lines_text)
            print(f"replay, failover.concurrency {c}, batch 1000, linger {LINGER_MS} ms: {r:,.0f} lines/s "
                  f"({t:.2f} s, {r / rate:.3f} of baseline)", flush=True)
    finally:
        peer.send_signal(signal.SIGTERM)
        peer.wait(timeout=10)


if __name__ == "__main__":
    main()
