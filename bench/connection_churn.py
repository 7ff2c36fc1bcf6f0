#!/usr/bin/python3
"""What short-lived connections leave behind in kestreld's memory.

Starts kestreld (the build in $KESTREL_BUILD_DIR, default build/), warms it
with 2,000 connections, then opens N more one after the other, each with one
HTTP/1.0 "GET /buffer" read to its end, and prints RssAnon before and right
after them, and per connection. A closed connection's memory should go at
its close, not when its timer next fires (up to the shortest time limit,
30 s by default, later).

    klock bench/connection_churn.py [-n 30000]
"""

import argparse
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from harness import Kestreld  # noqa: E402


def rss_anon_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0


def one(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /buffer HTTP/1.0\r\n\r\n")
        while s.recv(4096):
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=30000)
    args = parser.parse_args()
    k = Kestreld()
    try:
        k.wait_listening(timeout=30)
        for _ in range(2000):
            one(k.port)
        time.sleep(0.5)
        before = rss_anon_kb(k.proc.pid)
        started = time.monotonic()
        for _ in range(args.n):
            one(k.port)
        took = time.monotonic() - started
        time.sleep(0.5)
        after = rss_anon_kb(k.proc.pid)
        print(f"{args.n} connections in {took:.1f} s: RssAnon {before} -> {after} kB, "
              f"{(after - before) * 1024 / args.n:.0f} B per connection")
    finally:
        k.close()


if __name__ == "__main__":
    main()
