#!/usr/bin/python3
"""What large request bodies cost kestreld in memory.

Starts kestreld (the build in $KESTREL_BUILD_DIR, default build/), then sends
N bodies of SIZE bytes at once on N connections (declared with Content-Length,
or chunked with -chunked) and prints the process's resident memory before,
at its peak (VmHWM) and after, with the answers the clients got.

    klock bench/body_memory.py [-n 8] [-size 63000000] [-chunked]
"""

import argparse
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from harness import Kestreld  # noqa: E402


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def push(port, size, chunked, piece, out, i):
    """Sends one large body; records the status line (or what went wrong)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    try:
        if chunked:
            s.sendall(b"POST /push HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n")
        else:
            s.sendall(f"POST /push HTTP/1.1\r\nHost: b\r\nContent-Length: {size}\r\n\r\n".encode())
        data = b"x" * piece
        sent = 0
        try:
            while sent < size:
                n = min(piece, size - sent)
                if chunked:
                    s.sendall(f"{n:x}\r\n".encode() + data[:n] + b"\r\n")
                else:
                    s.sendall(data[:n])
                sent += n
            if chunked:
                s.sendall(b"0\r\n\r\n")
        except OSError:
            pass  # the server answered early and closed: read what it said
        reply = b""
        try:
            while b"\r\n" not in reply:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        except OSError as e:
            reply = reply or str(e).encode()
        out[i] = (reply.split(b"\r\n")[0].decode(errors="replace") or "closed without an answer",
                  sent)
    finally:
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("-n", type=int, default=8)
    ap.add_argument("-size", type=int, default=63_000_000)
    ap.add_argument("-chunked", action="store_true")
    ap.add_argument("-piece", type=int, default=1 << 20)
    args = ap.parse_args()

    k = Kestreld(config_fn=lambda k: k.default_config().replace("log_level: debug", "log_level: error"))
    try:
        k.wait_listening()
        time.sleep(1)
        pid = k.proc.pid
        before, before_anon = status_kb(pid, "VmRSS"), status_kb(pid, "RssAnon")
        out = [None] * args.n
        threads = [threading.Thread(target=push, args=(k.port, args.size, args.chunked, args.piece, out, i))
                   for i in range(args.n)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        took = time.monotonic() - start
        time.sleep(1)
        peak = status_kb(pid, "VmHWM")
        after, after_anon = status_kb(pid, "VmRSS"), status_kb(pid, "RssAnon")
        kind = "chunked" if args.chunked else "Content-Length"
        print(f"{args.n} bodies of {args.size} bytes ({kind}) in {took:.1f}s")
        print(f"VmRSS before {before / 1024:.1f} MiB (anon {before_anon / 1024:.1f}), "
              f"peak VmHWM {peak / 1024:.1f} MiB, after {after / 1024:.1f} MiB (anon {after_anon / 1024:.1f})")
        for i, (answer, sent) in enumerate(o for o in out if o):
            print(f"  client {i}: sent {sent} body bytes, got: {answer}")
    finally:
        k.close()


if __name__ == "__main__":
    main()
