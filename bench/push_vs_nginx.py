#!/usr/bin/python3
"""Load benchmark of POST /push: kestreld against nginx answering `return 200`
on the same machine, in the same run, with the same wrk load.

    klock bench/push_vs_nginx.py [--build build-release] [--secs 8] [--rounds 3]
                                 [--conns 64,256] [--targets mock,kafka,nginx]
                                 [--baseline path/to/earlier/kestreld]
    klock bench/push_vs_nginx.py --cores 1,2,4,8 [--targets mock,kafka,nginx]
    klock bench/push_vs_nginx.py --soak 60 [--targets mock]

Targets:
  nginx     `return 200` with 2 worker processes (the baseline)
  mock      kestreld with the mock producer: every accepted event is appended
            to the page files (a temporary directory) and drained at once
  kafka     kestreld with librdkafka to tools/kafka-peer (3 partitions),
            10,000 send slots (as deployed), linger 5 ms, acks 1
  base-mock, base-kafka   the same with the --baseline binary (before/after)
  mock-interval, mock-always   mock with buffer.sync interval (1 s) or always
            (group commit: a push is answered once a flush covered it); after
            the rounds, each one's flushes, requests per flush and flush time
            from its metrics
  mock+batch, mock+gzip   (any kestreld target +batch or +gzip) the same
            process loaded with POST /push/batch: 100 events of about 214
            bytes each (about 21 KB), plain or gzip-compressed
  mock+close, nginx+close   (any target +close) one request per connection
            (Connection: close): the accepting of connections

A batch load's rows give events/s and CPU per event besides requests/s; the
summary compares its events/s with the requests/s of the same process's
single-event load in the same run (x single).

Each round runs wrk (-t2, bench/push.lua) once against every target, the
order reversed every other round; the summary gives medians over the rounds.

--cores N[,N...] runs the rounds once per N, with every server started anew
on the machine's first N CPUs (taskset: kestreld, and so its I/O loops, its
default general.io_threads, sees N; nginx gets N workers), the Kafka peer
(when a target needs it) on the next 2 and wrk on the rest, with a thread per
CPU; a last table gives,
per N, each target's requests/s over nginx's and its p50 and p99.
Between runs the script waits until the kestreld just measured has drained
its buffer, so that no delivery backlog runs into the next target's time.

Per run: requests/s, p50 and p99 latency, the server's CPU per request
(utime + stime from /proc/PID/stat of the server's processes over the run:
kestreld, or nginx's master and workers), the same for wrk and, on the Kafka
path, for the peer, the machine's busy share (/proc/stat) and the server's
memory: VmHWM (peak RSS, reset before the run through clear_refs when
allowed) and the largest RssAnon sampled during the run; for kestreld,
behind/s: the items still in its buffer when the load ended, per second of
load (0: the drain kept up with the pushes).

--soak N runs one wrk -c64 load of N seconds against each target and prints
RssAnon every second, then its growth after the first 10 s.

--schedstat runs one wrk load (--secs, the first of --conns) against each target and
prints, per thread name of the server, from /proc/PID/task/*/schedstat over the
load: CPU time, the time its threads were runnable but waited for a CPU, the
slices they ran and the mean wait per slice: what the loops wait for (the
tail of a push's latency on as many loops as CPUs).

--profile runs one wrk load (--secs, the first of --conns) against each target under
`perf record -e cpu-clock` of the server's processes and prints the top
symbols and the share of each thread (named by the server).
"""

import argparse
import gzip
import json
import os
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from procstatus import status_field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from kafka_cluster import free_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICK = os.sysconf("SC_CLK_TCK")


def wait_port(port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.1)
    raise SystemExit(f"port {port} not up")


def ticks(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime (fields 14, 15)
        except OSError:
            pass
    return total


def task_dirs(pids):
    """/proc/PID/task/TID of every thread of the processes still there."""
    for p in pids:
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tasks:
            yield f"/proc/{p}/task/{t}"


def switches(pids):
    """Context switches (voluntary and not) of every thread of the processes."""
    total = 0
    for d in task_dirs(pids):
        try:
            with open(f"{d}/status") as f:
                for line in f:
                    if "ctxt_switches" in line:
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def machine_busy():
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    idle = v[3] + v[4]
    return sum(v) - idle, sum(v)


class Target:
    def __init__(self, name, port, pids_fn, main_pid, peer_pid=None, backlog=None, metrics_port=None):
        self.name, self.port, self.pids_fn, self.main_pid = name, port, pids_fn, main_pid
        self.peer_pid, self.backlog, self.metrics_port = peer_pid, backlog, metrics_port
        # The load: POST /push with push.lua's event, unless a batch body is set;
        # `headers`: wrk's -H options.
        self.path, self.script_args, self.events, self.headers = "/push", [], 1, []

    def loaded_with(self, name, path, script_args, events, headers=()):
        t = Target(name, self.port, self.pids_fn, self.main_pid, self.peer_pid, self.backlog, self.metrics_port)
        t.path, t.script_args, t.events, t.headers = path, script_args, events, list(headers)
        return t


BATCH_EVENTS = 100


def batch_body():
    """100 events of about 214 bytes of JSON each, one per line, whose values
    vary as real ones do (so that gzip meets a realistic ratio)."""
    import random
    rng = random.Random(7)
    now = int(time.time())
    lines = []
    for _ in range(BATCH_EVENTS):
        lines.append(
            '{"aa":%d,"ab":%d,"ad":%d,"ae":%d,"af":%d,"ag":%d,"ah":"%s","ai":"%s","aj":%d,"ak":%d,"al":%d,'
            '"am":%d,"an":%.4f,"ao":"%024x","ap":%d,"aq":%.4f,"ar":%d}' % (
                now - rng.randrange(600), rng.randrange(10**9, 10**10), rng.randrange(60), rng.randrange(200),
                rng.randrange(5), rng.randrange(10**6, 10**7), rng.choice(["FR", "DE", "ES", "IT", "GB"]),
                rng.choice(["www.example-shop.fr", "news.example.de", "m.example.es"]), rng.randrange(10**5),
                rng.randrange(10), rng.randrange(3), rng.randrange(10**5), rng.random() / 10,
                rng.getrandbits(96), rng.randrange(10**6), rng.random() / 10, rng.randrange(5)))
    return ("\n".join(lines) + "\n").encode()


class Bench:
    def __init__(self, args, cores=None, peer=True):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="kestrel-bench.")
        self.procs = []
        self.targets = {}
        # Pinned (--cores): the servers on the first `cores` CPUs, the peer (when
        # a target needs it) on the next two, wrk on the rest; else nothing
        # pinned, wrk -t2.
        self.cores = cores
        self.server_cpus = self.peer_cpus = self.wrk_cpus = None
        if cores:
            cpus = sorted(os.sched_getaffinity(0))
            p = 2 if peer else 0
            if len(cpus) < cores + p + 1:
                raise SystemExit(f"--cores {cores} needs {cores + p + 1} CPUs (peer {p}, wrk at least 1); "
                                 f"this process may use {len(cpus)}")
            self.server_cpus, self.peer_cpus, self.wrk_cpus = cpus[:cores], cpus[cores:cores + p], cpus[cores + p:]

    @staticmethod
    def pinned(cpus, argv):
        return ["taskset", "-c", ",".join(map(str, cpus))] + argv if cpus else argv

    def wrk(self, conns, secs, t):
        threads = len(self.wrk_cpus) if self.wrk_cpus else 2
        headers = [a for h in t.headers for a in ("-H", h)]
        return self.pinned(self.wrk_cpus, ["wrk", f"-t{threads}", f"-c{max(conns, threads)}", f"-d{secs}s"] + headers + ["-s",
                                           os.path.join(ROOT, "bench", "push.lua"),
                                           f"http://127.0.0.1:{t.port}{t.path}", "--"] + t.script_args)

    def close(self):
        # kestreld and the peer need no orderly stop; nginx's master must end
        # its workers itself (SIGTERM: its fast shutdown).
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM if any(a.endswith("nginx") for a in p.args) else signal.SIGKILL)
        for p in self.procs:
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        subprocess.run(["rm", "-rf", self.tmp])

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, stdin=kw.pop("stdin", subprocess.DEVNULL), **kw)
        self.procs.append(p)
        return p

    def start_nginx(self):
        port = free_port()
        d = os.path.join(self.tmp, "nginx")
        os.makedirs(d)
        conf = os.path.join(self.tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""worker_processes {self.cores or 2};
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {d};
  proxy_temp_path {d}; fastcgi_temp_path {d}; uwsgi_temp_path {d}; scgi_temp_path {d};
  server {{ listen 127.0.0.1:{port}; location / {{ return 200 '{{"context":"message was sent successfully"}}\\n'; }} }}
}}
""")
        p = self.spawn(self.pinned(self.server_cpus, ["/usr/sbin/nginx", "-c", conf, "-g", "daemon off;"]))
        wait_port(port)

        def pids():
            out = subprocess.run(["pgrep", "-P", str(p.pid)], capture_output=True, text=True).stdout
            return [p.pid] + [int(x) for x in out.split()]
        self.targets["nginx"] = Target("nginx", port, pids, p.pid)

    def start_peer(self):
        peer = os.path.join(self.args.build, "tools", "kafka-peer")
        p = self.spawn(self.pinned(self.peer_cpus, [peer, "-topic", "bench", "-partitions", "3"]), stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        bootstrap = p.stdout.readline().decode().strip()
        if p.stdout.readline().decode().strip() != "ready":
            raise SystemExit("kafka-peer not ready")
        return p, bootstrap

    def start_kestreld(self, name, binary, peer=None, sync="none", acks=1, topic="bench", kafka_extra=""):
        port, mport = free_port(), free_port()
        if peer is None:
            kafka = "kafka: {driver: mock, topic: bench}"
            slots = 64
        else:
            brokers = json.dumps(peer[1].split(","))  # one address per entry
            kafka = (f"kafka:\n  driver: kafka\n  topic: {topic}\n  brokers: {brokers}\n"
                     f"  acks: {acks}\n  queue_buffering_max_ms: 5{kafka_extra}")
            slots = 10000  # as deployed (deploy/etc/kestrel.yaml)
        sync_key = "" if sync == "none" else f", sync: {sync}"
        conf = os.path.join(self.tmp, name + ".yaml")
        with open(conf, "w") as f:
            f.write(f"""general: {{bind_address: 127.0.0.1, bind_port: {port}, log_level: error}}
buffer: {{filepath: {self.tmp}/{name}-buffer, schema_file: {ROOT}/examples/event.avsc, subscriber_concurrency: {slots}, items_soft_limit: 100000000{sync_key}}}
{kafka}
failover: {{directory: {self.tmp}/{name}-failover, batch_size: 100, concurrency: 1}}
metrics: {{host: 127.0.0.1, port: {mport}}}
""")
        out = open(os.path.join(self.tmp, name + ".out"), "wb")
        p = self.spawn(self.pinned(self.server_cpus, [binary, "-cfg", conf]), stdout=out, stderr=subprocess.STDOUT)
        wait_port(port, 60)

        def backlog():
            """The items in the buffer (not yet delivered); None when unknown."""
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/buffer", timeout=5) as r:
                    return int(re.search(rb"\d+", r.read()).group())
            except OSError:
                return None
        self.targets[name] = Target(name, port, lambda: [p.pid], p.pid,
                                    peer[0].pid if peer else None, backlog, mport)

    def wait_drained(self, t):
        if t.backlog is None:
            return
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and t.backlog() != 0:
            time.sleep(0.2)

    def measure(self, t, conns, secs):
        pids = t.pids_fn()
        for p in pids:  # "5" resets VmHWM (needs the right to write the file)
            try:
                with open(f"/proc/{p}/clear_refs", "w") as f:
                    f.write("5")
            except OSError:
                pass
        anon = [0]
        stop = threading.Event()

        def sample():
            while not stop.wait(0.25):
                anon[0] = max(anon[0], sum(status_field(p, "RssAnon") for p in pids))
        sampler = threading.Thread(target=sample)
        sampler.start()
        sw_before = switches(pids)
        before, peer_before, busy_before = ticks(pids), ticks([t.peer_pid] if t.peer_pid else []), machine_busy()
        ru_before = resource.getrusage(resource.RUSAGE_CHILDREN)
        out = subprocess.run(self.wrk(conns, secs, t), capture_output=True, text=True).stdout
        ru_after = resource.getrusage(resource.RUSAGE_CHILDREN)
        sw_after = switches(pids)
        after, peer_after, busy_after = ticks(pids), ticks([t.peer_pid] if t.peer_pid else []), machine_busy()
        stop.set()
        sampler.join()
        left = t.backlog() if t.backlog else None
        line = next((l for l in out.splitlines() if l.startswith("RESULT")), "")
        r = {k: float(v) for k, v in re.findall(r"(\w+)=([\d.]+)", line)}
        reqs = max(r.get("requests", 0), 1)
        wrk_cpu = (ru_after.ru_utime + ru_after.ru_stime) - (ru_before.ru_utime + ru_before.ru_stime)
        row = {
            "target": t.name, "conns": conns, "rps": r.get("rps", 0), "eps": r.get("rps", 0) * t.events,
            "events": t.events, "p50": r.get("p50_us", 0),
            "p99": r.get("p99_us", 0), "errors": int(r.get("errors", 0)), "non2xx": int(r.get("non2xx", 0)),
            "cpu": (after - before) * 1e6 / TICK / reqs,
            "cpu_ev": (after - before) * 1e6 / TICK / reqs / t.events,
            "wrk_cpu": wrk_cpu * 1e6 / reqs,
            "peer_cpu": (peer_after - peer_before) * 1e6 / TICK / reqs if t.peer_pid else 0.0,
            "switches": (sw_after - sw_before) / reqs,
            "busy": (busy_after[0] - busy_before[0]) / max(busy_after[1] - busy_before[1], 1),
            "hwm": sum(status_field(p, "VmHWM") for p in pids) / 1024,
            "anon": anon[0] / 1024,
            # Items not yet delivered when the load ended, per second of load:
            # how far the drain fell behind the pushes.
            "behind": (left or 0) / secs,
        }
        self.wait_drained(t)
        return row


def fmt(row):
    return (f"{row['target']:13} {row['conns']:5} {row['rps']:9.0f} {row['eps']:9.0f} {row['p50']:8.0f} "
            f"{row['p99']:8.0f} {row['cpu']:7.1f} {row['cpu_ev']:7.2f} {row['wrk_cpu']:7.1f} {row['peer_cpu']:7.1f} "
            f"{row['busy'] * 100:5.0f} {row['hwm']:7.1f} {row['anon']:7.1f} {row['switches']:5.2f} "
            f"{row['behind']:8.0f} {row['errors']}/{row['non2xx']}")


HEAD = (f"{'target':13} {'conns':>5} {'req/s':>9} {'events/s':>9} {'p50_us':>8} {'p99_us':>8} {'cpu_us':>7} "
        f"{'cpu/ev':>7} {'wrk_us':>7} {'peer_us':>7} {'busy%':>5} {'hwm_MiB':>7} {'anonMiB':>7} {'cs/rq':>5} "
        f"{'behind/s':>8} err/non2xx")


def run_rounds(b, args, names):
    rows = []
    print(HEAD, flush=True)
    for c in args.conns:
        for r in range(args.rounds):
            order = names if r % 2 == 0 else list(reversed(names))
            for n in order:
                row = b.measure(b.targets[n], c, args.secs)
                rows.append(row)
                print(fmt(row), flush=True)
    print("\nmedians (server CPU per request and per event in us; x nginx: ratio to nginx in the same run;"
          "\n x single: a batch load's events/s over the same process's /push requests/s in the same run)")
    print(f"{'target':13} {'conns':>5} {'req/s':>9} {'x nginx':>7} {'events/s':>9} {'x single':>8} {'p50_us':>8} "
          f"{'p99_us':>8} {'cpu_us':>7} {'x nginx':>7} {'cpu/ev':>7} {'wrk_us':>7} {'peer_us':>7} {'busy%':>5} "
          f"{'hwm_MiB':>7} {'anonMiB':>7} {'cs/rq':>5}")
    medians = {}
    for c in args.conns:
        med = medians[c] = {}
        for n in names:
            sel = [x for x in rows if x["target"] == n and x["conns"] == c]
            med[n] = {k: statistics.median(x[k] for x in sel) for k in
                      ("rps", "eps", "p50", "p99", "cpu", "cpu_ev", "wrk_cpu", "peer_cpu", "busy", "hwm", "anon",
                       "switches")}
        for n in names:
            m = med[n]
            base = baseline(med, n)
            single = med.get(n.split("+")[0]) if "+" in n and not n.endswith("+close") else None
            xr = f"{m['rps'] / base['rps']:7.2f}" if base else f"{'':7}"
            xc = f"{m['cpu'] / base['cpu']:7.2f}" if base else f"{'':7}"
            xs = f"{m['eps'] / single['rps']:8.2f}" if single else f"{'':8}"
            print(f"{n:13} {c:5} {m['rps']:9.0f} {xr} {m['eps']:9.0f} {xs} {m['p50']:8.0f} {m['p99']:8.0f} "
                  f"{m['cpu']:7.1f} {xc} {m['cpu_ev']:7.2f} {m['wrk_cpu']:7.1f} {m['peer_cpu']:7.1f} "
                  f"{m['busy'] * 100:5.0f} {m['hwm']:7.1f} {m['anon']:7.1f} {m['switches']:5.2f}")
    return medians


def baseline(med, name):
    """nginx's medians under the same load: a +close load is held to nginx+close."""
    return med.get("nginx+close") if name.endswith("+close") else med.get("nginx")


def flush_figures(b, names):
    """Each kestreld's flushes over the whole run, from its metrics."""
    lines, seen = [], set()
    for n in names:
        t = b.targets[n]
        if t.metrics_port is None or t.metrics_port in seen:
            continue  # a load of a process already counted has the same figures
        seen.add(t.metrics_port)
        with urllib.request.urlopen(f"http://127.0.0.1:{t.metrics_port}/metrics", timeout=5) as r:
            text = r.read().decode()
        value = {m.group(1): float(m.group(2))
                 for m in re.finditer(r"(?m)^\w*?circular_buffer_(flush\w*) (\S+)$", text)}
        flushes = value.get("flushes", 0)
        if not flushes:
            continue
        lines.append(f"{n:14} flushes {flushes:9.0f}  requests/flush "
                     f"{value.get('flush_requests_sum', 0) / max(value.get('flush_requests_count', 0), 1):7.1f}  "
                     f"mean flush {value.get('flush_duration_sum', 0) / max(value.get('flush_duration_count', 0), 1) * 1e3:6.2f} ms")
    if lines:
        print("\nflushes over the whole run (every round and load)")
        print("\n".join(lines), flush=True)


def soak(b, args, names):
    for n in names:
        t = b.targets[n]
        pids = t.pids_fn()
        series = []
        p = subprocess.Popen(b.wrk(64, args.soak, t), stdout=subprocess.PIPE, text=True)
        start = time.monotonic()
        while p.poll() is None:
            time.sleep(1)
            series.append((round(time.monotonic() - start), sum(status_field(x, "RssAnon") for x in pids)))
        out = p.stdout.read()
        line = next((l for l in out.splitlines() if l.startswith("RESULT")), "")
        at10 = next((kib for s, kib in series if s >= 10), series[0][1])
        later = [kib for s, kib in series if s >= 10]
        print(f"{n}: {line}")
        print(f"  RssAnon KiB per second: {' '.join(str(kib) for _, kib in series)}")
        print(f"  at 10 s {at10} KiB, max after {max(later)} KiB, at the end {series[-1][1]} KiB: "
              f"growth after 10 s {max(later) - at10} KiB")
        b.wait_drained(t)


def schedstats(pids):
    """Per thread: (name, CPU ns, run-queue wait ns, slices), keyed by its task directory."""
    out = {}
    for d in task_dirs(pids):
        try:
            with open(f"{d}/comm") as f:
                name = f.read().strip()
            with open(f"{d}/schedstat") as f:
                cpu, wait, slices = (int(x) for x in f.read().split())
        except (OSError, ValueError):
            continue
        out[(name, d)] = (cpu, wait, slices)
    return out


def schedstat(b, args, names):
    for n in names:
        t = b.targets[n]
        before = schedstats(t.pids_fn())
        row = b.measure(t, args.conns[0], args.secs)
        after = schedstats(t.pids_fn())
        print(HEAD)
        print(fmt(row))
        by_name = {}
        for key, (c, w, s) in after.items():
            c0, w0, s0 = before.get(key, (0, 0, 0))
            agg = by_name.setdefault(key[0], [0, 0, 0, 0])
            agg[0] += c - c0
            agg[1] += w - w0
            agg[2] += s - s0
            agg[3] += 1
        print(f"-- {n}: per thread name over the load (ms; wait: runnable, without a CPU)")
        print(f"{'thread':16} {'n':>3} {'cpu_ms':>9} {'wait_ms':>9} {'slices':>8} {'wait/slice_us':>13}")
        for name, (c, w, s, k) in sorted(by_name.items(), key=lambda kv: -kv[1][0]):
            if c == 0 and w == 0:
                continue
            print(f"{name:16} {k:3} {c / 1e6:9.1f} {w / 1e6:9.1f} {s:8} {w / 1e3 / max(s, 1):13.1f}")


def profile(b, args, names):
    for n in names:
        t = b.targets[n]
        data = os.path.join(b.tmp, n + ".perf")
        rec = subprocess.Popen(["perf", "record", "-q", "-F", "1999", "-e", "cpu-clock", "-o", data, "-p",
                                ",".join(str(p) for p in t.pids_fn())],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        row = b.measure(t, args.conns[0], args.secs)
        rec.send_signal(signal.SIGINT)
        rec.wait()
        print(HEAD)
        print(fmt(row))
        for sort, lines in (("comm", 12), ("dso,sym", args.top)):
            out = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", sort,
                                  "--percent-limit", "0.3"], capture_output=True, text=True).stdout
            body = [l for l in out.splitlines() if l.strip() and not l.startswith("#")]
            print(f"-- {n}: by {sort}")
            print("\n".join(body[:lines]))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build-release")
    ap.add_argument("--secs", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--conns", default="64,256")
    ap.add_argument("--targets", default="mock,kafka,nginx")
    ap.add_argument("--baseline", help="an earlier kestreld binary, run as base-mock / base-kafka")
    ap.add_argument("--soak", type=int, default=0, help="seconds of one -c64 load per target, RssAnon sampled")
    ap.add_argument("--profile", action="store_true", help="one run per target (the first of --conns) under perf record")
    ap.add_argument("--schedstat", action="store_true",
                    help="one run per target (the first of --conns): each thread's CPU and wait for a CPU")
    ap.add_argument("--cores", help="N[,N...]: the servers pinned to their first N CPUs, once per N")
    ap.add_argument("--top", type=int, default=40, help="symbols shown by --profile")
    args = ap.parse_args()
    os.chdir(ROOT)
    args.conns = [int(c) for c in args.conns.split(",")]
    names = args.targets.split(",")
    if args.baseline:
        names += ["base-" + n for n in names if n in ("mock", "kafka")]
    binary = os.path.join(args.build, "cmd", "kestreld", "kestreld")
    if not args.cores:
        b = Bench(args)
        try:
            start_targets(b, args, names, binary)
            if args.profile:
                profile(b, args, names)
            elif args.schedstat:
                schedstat(b, args, names)
            elif args.soak:
                soak(b, args, names)
            else:
                run_rounds(b, args, names)
                flush_figures(b, names)
        finally:
            b.close()
        return
    by_cores = {}
    for n in [int(c) for c in args.cores.split(",")]:
        b = Bench(args, n, peer=any("kafka" in t for t in names))
        try:
            start_targets(b, args, names, binary)
            print(f"\n== {n} cores: servers on CPUs {b.server_cpus}, peer on {b.peer_cpus}, wrk on {b.wrk_cpus}",
                  flush=True)
            if args.profile:
                profile(b, args, names)
            elif args.schedstat:
                schedstat(b, args, names)
            else:
                by_cores[n] = run_rounds(b, args, names)
        finally:
            b.close()
    if by_cores:
        print("\nby cores (medians; x nginx: requests/s over nginx's at the same cores and connections)")
        others = [n for n in names if not n.startswith("nginx")]
        print(f"{'cores':>5} {'conns':>5} {'nginx':>9} {'p50':>6} {'p99':>6} " +
              " ".join(f"{n:>13} {'x':>5} {'p50':>6} {'p99':>6}" for n in others))
        for n, medians in by_cores.items():
            for c, med in medians.items():
                base = med.get("nginx")
                line = f"{n:5} {c:5} " + (f"{base['rps']:9.0f} {base['p50']:6.0f} {base['p99']:6.0f} " if base
                                          else f"{'':9} {'':6} {'':6} ")
                for t in others:
                    m = med[t]
                    tb = baseline(med, t)
                    x = f"{m['rps'] / tb['rps']:5.2f}" if tb else f"{'':5}"
                    line += f"{m['rps']:13.0f} {x} {m['p50']:6.0f} {m['p99']:6.0f} "
                print(line, flush=True)


def start_targets(b, args, names, binary):
    peer = None
    batch = os.path.join(b.tmp, "batch.ndjson")
    with open(batch, "wb") as f:
        f.write(batch_body())
    with open(batch + ".gz", "wb") as f:
        f.write(gzip.compress(batch_body()))
    for n in names:
        if n in ("nginx", "nginx+close"):
            if "nginx" not in b.targets:
                b.start_nginx()
            if n == "nginx+close":
                b.targets[n] = b.targets["nginx"].loaded_with(n, "/push", [], 1, ["Connection: close"])
            continue
        process, _, load = n.partition("+")
        if process not in b.targets:
            kind = process.removeprefix("base-")
            if kind == "kafka" and peer is None:
                peer = b.start_peer()
            kind, _, sync = kind.partition("-")
            b.start_kestreld(process, args.baseline if process.startswith("base-") else binary,
                             peer if kind == "kafka" else None, sync or "none")
        if load == "batch":
            b.targets[n] = b.targets[process].loaded_with(n, "/push/batch", [batch], BATCH_EVENTS)
        elif load == "gzip":
            b.targets[n] = b.targets[process].loaded_with(n, "/push/batch", [batch + ".gz", "gzip"],
                                                          BATCH_EVENTS)
        elif load == "close":
            b.targets[n] = b.targets[process].loaded_with(n, "/push", [], 1, ["Connection: close"])
        elif load:
            raise SystemExit(f"unknown load {load!r} in {n!r}: +batch, +gzip or +close")
    time.sleep(1)
    print(f"{time.strftime('%Y-%m-%d %H:%M')} load average {os.getloadavg()[0]:.2f}, "
          f"{args.secs} s per run, {args.rounds} rounds", flush=True)


if __name__ == "__main__":
    sys.exit(main())
