"""Power-cut loop: kestreld runs with its buffer on powercutfs, a file system
that keeps only what was synced, while a child process pushes numbered
events (half of its connections in batches, as the crash loop's pusher).
The Kafka peer is down while events arrive, so they wait in the buffer,
and at a random moment the power goes: the relay is frozen
(SIGSTOP, so that it answers nothing more), some of the buffer's files may
be written back as the kernel would on its own, the file system cuts (a
torn cut keeps a random share of what was written back and not synced),
the relay is killed and the file system remounted on what a disk would
hold. The relay must start again on what is left, every time. At the end
the peer comes up, the buffer drains, and the topic is read back with kcat
and decoded with python3-avro: every event is counted, nothing may be
corrupt.

What each sync policy may lose, and so what the run checks:
  always    no acknowledged event;
  interval  only events answered within the last interval before a cut:
            no lost event was answered before a flush that ended before the
            cut began (the file system tells when the buffer's head was
            synced), and flushes come every interval (the worst age of a
            lost event is reported and checked against a loose bound);
  none      whatever the kernel had not written back: reported.
In every mode nothing is lost without a cut, nothing corrupt reaches Kafka,
and the damaged items found at start (the dropped tail) and by takes are
counted from the relay's metrics. The file system keeps names as ext4 does
(a file's sync commits them), or, with names_by_directory_sync, only once a
directory was synced: the relay's new page files must survive either way.

With --real the Kafka side is a real 3-node cluster (tests/realkafka.py, as
the crash loop's --real), up throughout: events go on to Kafka while they
arrive, so that a cut strikes sends and, with --exactly-once (the relay
under exactly-once delivery, the topic read with read_committed),
transactions in flight. Under exactly-once delivery no event may be in Kafka
twice either, whatever the cuts took from the buffer.

    /usr/bin/python3 tests/powercut_loop.py [--modes none,interval,always] [--cuts N]
                                            [--seed S] [--interval SECONDS]
                                            [--names-by-directory-sync]
                                            [--restart-under none|interval|always]
                                            [--real [--exactly-once]]
        long runs from the command line (as root, with /dev/fuse); prints
        one report per mode and exits 1 when a mode broke its promise
"""

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import realkafka
from crash_loop import TopicReader, acknowledged, buffer_size, start, stop_relay
from harness import free_port, wait_for
from kafka_test import Peer, metric
from powercut.powercutfs import PowerCutFS, unavailable, write_back

PARTITIONS = 8  # the peer keeps about 5 MB per partition
SLOTS = 64
# How late the pusher may read an answer the relay sent before it froze.
READ_SLACK = 0.05


def page_files(buffer_dir):
    out = []
    for sub in ("data", "index", "meta_data", "front_index"):
        d = os.path.join(buffer_dir, sub)
        if os.path.isdir(d):
            out += [os.path.join(d, name) for name in sorted(os.listdir(d)) if name.endswith(".dat")]
    return out


def write_back_some(buffer_dir, rng):
    """Writes back each page file with even odds; returns how many."""
    count = 0
    for path in page_files(buffer_dir):
        if rng.random() < 0.5:
            fd = os.open(path, os.O_RDONLY)
            try:
                write_back(fd)
            finally:
                os.close(fd)
            count += 1
    return count


def counter(k, name):
    value = metric(k, name)
    if value is None:
        raise AssertionError(f"{name} is not exposed")
    return int(value)


def run(mode, cuts, seed, interval=1.0, connections=4, say=print, names_by_directory_sync=False,
        restart_under=None, real=False, exactly_once=False):
    """Runs `cuts` power cuts under buffer.sync `mode`; returns the report
    (a dict). With `restart_under`, the first start after each cut (and the
    final one) is under that policy, and the relay is stopped before the
    next load under `mode`: what a cut left must survive a change of policy.
    `real`: against a 3-node Kafka cluster of its own, up throughout;
    `exactly_once`: the relay under exactly-once delivery there, the topic
    read with read_committed.
    Raises when the relay does not start after a cut, or on a fault of the
    harness itself."""
    if exactly_once and not real:
        raise ValueError("exactly-once delivery needs a real cluster")
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="kestreld-powercut-")
    acks_path = os.path.join(work, "acks")
    port = free_port()

    def extra(policy):
        return f"\n  sync: {policy}\n  sync_interval: {int(interval * 1000)}ms"
    topic, eos = None, None
    if real:
        peer = realkafka.start_cluster()
        topic = f"powercut-{mode}-{seed}"
        try:
            realkafka.create_topic(peer, topic)
            fs = PowerCutFS(names_by_directory_sync=names_by_directory_sync)
        except BaseException:
            peer.close()
            raise
        eos = realkafka.ExactlyOnce(topic) if exactly_once else None
        reader = TopicReader(peer.bootstrap, realkafka.PARTITIONS, topic, committed=exactly_once)
    else:
        peer = Peer(partitions=PARTITIONS)
        fs = PowerCutFS(names_by_directory_sync=names_by_directory_sync)
        reader = TopicReader(peer.bootstrap, PARTITIONS)
    buffer_dir = os.path.join(fs.mountpoint, "buffer")

    def kafka(command):
        """The peer's up and down; a real cluster stays up."""
        if not real:
            peer.command(command)
    pusher = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                "crash_loop.py"),
                               "push", str(port), acks_path, str(connections)])
    os.kill(pusher.pid, signal.SIGSTOP)  # it pushes only while the relay takes events
    stops, dropped, restored, skipped, torn, written_back = [], 0, 0, 0, 0, 0
    # Per cut: when the flush before the last one that ended before it
    # ended. The last flush began after that, so it covered every event
    # answered before it: an event lost though answered earlier broke the
    # promise, however long flushes took on this machine.
    covered = []
    started = time.monotonic()
    k = None

    def opened(policy):
        nonlocal k, dropped, restored
        k = start(peer, buffer_dir, port, SLOTS, extra(policy), real_topic=topic, exactly_once=eos)
        k.wait_listening(timeout=60)
        k.wait_listening(port=k.metrics_port, timeout=60)
        dropped += counter(k, "circular_buffer_dropped_tail_items")
        restored += counter(k, "circular_buffer_restored_tail_items")

    def stopped(what):
        nonlocal k
        stop_relay(k, what)
        k = None

    try:
        for cycle in range(cuts):
            kafka("up 1")  # the producer reads the cluster's metadata at start
            if restart_under and cycle > 0:
                opened(restart_under)
                stopped(f"the stop under {restart_under}")
            opened(mode)
            kafka("down 1")
            os.kill(pusher.pid, signal.SIGCONT)
            time.sleep(rng.uniform(0.5, 3.0))
            skipped += counter(k, "circular_buffer_take_errors")
            stops.append(time.monotonic())
            k.signal(signal.SIGSTOP)  # the power goes
            time.sleep(READ_SLACK)
            os.kill(pusher.pid, signal.SIGSTOP)
            if rng.random() < 0.7:
                written_back += write_back_some(buffer_dir, rng)
            keep = rng.choice([0.0, 0.5, 0.9])
            torn += keep > 0
            fs.cut(keep=keep, seed=rng.randrange(1 << 30))
            covered.append(fs.last_syncs("meta_data")[1])
            k.kill()
            k.close()
            k = None
            fs.remount()
            if say and (cycle + 1) % 10 == 0:
                say(f"powercut {mode}: {cycle + 1} cuts")

        # The last start drains the buffer, with no push and no cut.
        kafka("up 1")
        opened(restart_under or mode)
        # Stopped since the last cut, it has written every answer it read.
        pusher.kill()
        pusher.wait(timeout=60)
        wait_for(lambda: reader.poll() or buffer_size(k) == 0, timeout=600, step=0.5, what="the buffer to drain")
        skipped += counter(k, "circular_buffer_take_errors")
        stopped("the final stop")
        reader.poll()

        batched = set()
        acked = acknowledged(acks_path, batched)
        delivered = set(reader.counts)
        lost = sorted(set(acked) - delivered)
        ages, unexplained, uncovered = [], [], []
        for n in lost:
            # The cut that took it: the first freeze after its answer was read.
            at = acked[n]
            cut = next((i for i, s in enumerate(stops) if s >= at - READ_SLACK), None)
            if cut is None:
                unexplained.append(n)
            else:
                ages.append(max(0.0, stops[cut] - at))
                # `at` is when the answer was read, no earlier than it was sent.
                if at < covered[cut]:
                    uncovered.append(n)
        return {
            "mode": mode,
            "kafka": "real cluster" if real else "peer",
            "delivery": "exactly_once" if exactly_once else "at_least_once",
            "names_by_directory_sync": names_by_directory_sync,
            "restart_under": restart_under,
            "cuts": cuts,
            "torn_cuts": torn,
            "files_written_back": written_back,
            "acknowledged": len(acked),
            "acknowledged_in_batches": len(batched),
            "lost": len(lost),
            "lost_in_batches": len(batched.intersection(lost)),
            "lost_first": lost[:10],
            "worst_age_of_a_lost_event": round(max(ages), 3) if ages else None,
            "lost_without_a_cut": len(unexplained),
            "lost_though_a_flush_covered_them": len(uncovered),
            "duplicated": sum(c - 1 for c in reader.counts.values()),
            "delivered_unacknowledged": len(delivered - set(acked)),
            "corrupted": len(reader.corrupt),
            "corrupted_first": reader.corrupt[:5],
            "dropped_tail_items": dropped,
            "restored_tail_items": restored,
            "damaged_items_skipped": skipped,
            "records": reader.records,
            "seconds": round(time.monotonic() - started, 1),
        }
    finally:
        if pusher.poll() is None:
            pusher.kill()
            pusher.wait(timeout=10)
        if k is not None:
            k.close()
        fs.close()
        peer.close()
        shutil.rmtree(work, ignore_errors=True)


def broken_promises(report, interval):
    """What the report shows that the mode does not allow."""
    out = []
    if report["corrupted"]:
        out.append("corrupt events reached Kafka")
    if report["lost_without_a_cut"]:
        out.append("events were lost without a cut")
    if report["mode"] == "always" and report["lost"]:
        out.append("acknowledged events were lost")
    if report.get("delivery") == "exactly_once" and report["duplicated"]:
        out.append("events reached Kafka twice under exactly-once delivery")
    if report["mode"] != "none" and report["lost_though_a_flush_covered_them"]:
        out.append("events answered before a completed flush began were lost")
    age = report["worst_age_of_a_lost_event"]
    # An event answered just after a flush began waits for the next one,
    # which begins an interval after that one began and covers it once it
    # ends: the bound allows a flush of up to an interval and a second on a
    # loaded machine (a sanitizer build's file system is slow); the exact
    # check is the one above.
    if report["mode"] == "interval" and age is not None and age > 2 * interval + 1.0:
        out.append(f"an event answered {age} s before a cut was lost")
    return out


def main():
    parser = argparse.ArgumentParser(description="kestreld power-cut loop on powercutfs")
    parser.add_argument("--modes", default="none,interval,always")
    parser.add_argument("--cuts", type=int, default=50)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--interval", type=float, default=1.0, help="buffer.sync_interval in seconds")
    parser.add_argument("--names-by-directory-sync", action="store_true",
                        help="the file system commits names only by a directory's sync (POSIX's strict rule)")
    parser.add_argument("--restart-under", choices=("none", "interval", "always"), default=None,
                        help="start first under this policy after each cut, then again under the mode's")
    parser.add_argument("--real", action="store_true", help="against a real 3-node Kafka cluster, up throughout")
    parser.add_argument("--exactly-once", action="store_true",
                        help="the relay under exactly-once delivery, the topic read with read_committed (--real)")
    args = parser.parse_args()
    if args.exactly_once and not args.real:
        parser.error("--exactly-once needs --real")
    if unavailable():
        sys.exit(f"powercut loop: {unavailable()}")
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    failed = False
    for mode in args.modes.split(","):
        print(f"powercut loop: {mode}, {args.cuts} cuts, seed {seed}, interval {args.interval}s"
              f"{', real cluster' if args.real else ''}{', exactly once' if args.exactly_once else ''}", flush=True)
        report = run(mode, args.cuts, seed, interval=args.interval, say=lambda s: print(s, flush=True),
                     names_by_directory_sync=args.names_by_directory_sync, restart_under=args.restart_under,
                     real=args.real, exactly_once=args.exactly_once)
        print(json.dumps(report, indent=2), flush=True)
        for problem in broken_promises(report, args.interval):
            print(f"powercut loop: {mode}: {problem}", flush=True)
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
