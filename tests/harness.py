"""Process-level test harness: runs the real kestreld on loopback ports
chosen at run time, with every wait bounded, and stops it by PID."""

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from kafka_cluster import free_port  # noqa: E402,F401  (tests import it from here)

BUILD_DIR = os.environ.get("KESTREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
BINARY = os.environ.get("KESTRELD", os.path.join(BUILD_DIR, "cmd", "kestreld", "kestreld"))
SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "event.avsc")


def wait_for(predicate, timeout=10.0, step=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


def http(method, url, body=None, timeout=10.0, headers=None):
    """Returns (status, content type, body bytes)."""
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return resp.status, resp.headers.get("Content-Type"), resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read()


def threads_of(pid):
    """Each thread of a process: name, state, the kernel function it waits
    in and (as root) its kernel stack; for a failure that must name where a
    process hung."""
    lines = []
    try:
        tids = sorted(os.listdir(f"/proc/{pid}/task"), key=int)
    except OSError as e:
        return f"(no threads: {e})"
    for tid in tids:
        base = f"/proc/{pid}/task/{tid}"
        fields = {}
        for name in ("comm", "wchan", "stack"):
            try:
                with open(f"{base}/{name}") as f:
                    fields[name] = f.read().strip()
            except OSError:
                fields[name] = "?"
        try:
            with open(f"{base}/status") as f:
                state = re.search(r"(?m)^State:\s*(.*)$", f.read()).group(1)
        except (OSError, AttributeError):
            state = "?"
        lines.append(f"  {tid} {fields['comm']} {state} in {fields['wchan']}")
        lines += [f"      {frame}" for frame in fields["stack"].splitlines()[:12]]
    return "\n".join(lines)


class Kestreld:
    """One kestreld process with its own temporary directory."""

    def __init__(self, config_text=None, args=None, env=None, preexec_fn=None, config_fn=None, stdout=None):
        """config_fn, if given, receives this object (path and ports chosen)
        and returns the configuration text. stdout, if given, is the
        descriptor the process writes its standard output to (stdout() then
        reads nothing)."""
        self.dir = tempfile.TemporaryDirectory(prefix="kestreld-test-")
        self.path = self.dir.name
        self.port = free_port()
        self.metrics_port = free_port()
        if config_fn is not None:
            config_text = config_fn(self)
        elif config_text is None:
            config_text = self.default_config()
        self.config = os.path.join(self.path, "kestrel.yaml")
        with open(self.config, "w") as f:
            f.write(config_text)
        self.stdout_path = os.path.join(self.path, "stdout")
        self.stderr_path = os.path.join(self.path, "stderr")
        argv = [BINARY] + (args if args is not None else ["-cfg", self.config])
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(argv, stdout=out if stdout is None else stdout, stderr=err,
                                         stdin=subprocess.DEVNULL,
                                         cwd=self.path, env=env, preexec_fn=preexec_fn)

    def default_config(self, extra=""):
        return f"""
general:
  bind_address: 127.0.0.1
  bind_port: {self.port}
  log_level: debug
  unready_grace: 0s
buffer:
  filepath: {self.path}/buffer
  schema_file: {SCHEMA}
  subscriber_concurrency: 4
  items_soft_limit: 1000000
kafka:
  driver: mock
  topic: events
failover:
  directory: {self.path}/failover
  batch_size: 100
  concurrency: 2
metrics:
  host: 127.0.0.1
  port: {self.metrics_port}
{extra}"""

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def metrics_url(self):
        return f"http://127.0.0.1:{self.metrics_port}/metrics"

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_listening(self, port=None, timeout=10.0):
        port = port or self.port

        def ok():
            if self.proc.poll() is not None:
                raise AssertionError(f"kestreld exited with {self.proc.returncode}: {self.stderr()}")
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    return True
            except OSError:
                return False

        wait_for(ok, timeout, what=f"port {port}")

    def wait_exit(self, timeout=15.0):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            threads = threads_of(self.proc.pid)  # where it waits, before the kill ends it
            self.kill()
            raise AssertionError(f"kestreld did not exit in {timeout} s; its threads:\n{threads}\n"
                                 f"its output ends:\n{self.stdout()[-2000:]}\n"
                                 f"its standard error ends:\n{self.stderr()[-2000:]}")

    def signal(self, signo):
        os.kill(self.proc.pid, signo)

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)

    def close(self):
        self.kill()
        self.dir.cleanup()
