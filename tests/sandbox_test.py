"""kestreld inside the restrictions of its systemd unit that change what a
process may do at run time, applied here without systemd: the system-call
allow list (@system-service less @privileged, others failing with EPERM,
taken from systemd-analyze so that it is systemd's own list) and
MemoryDenyWriteExecute (the kernel's PR_SET_MDWE, the same rule). Under
them the relay delivers to Kafka, the profile, trace and symbol routes
answer, the metrics listener serves, SIGHUP is survived and SIGTERM stops
it in order."""

import ctypes
import errno
import signal
import subprocess
import unittest

from avro_decode import decode
from harness import SCHEMA, Kestreld, http, wait_for
from kafka_test import Peer, buffer_size, consume, kafka_config, push_events

try:
    import seccomp
except ImportError:
    seccomp = None

PR_SET_NO_NEW_PRIVS = 38
PR_SET_MDWE = 65
PR_MDWE_REFUSE_EXEC_GAIN = 1


def syscall_group(name, seen=None):
    """The system calls of a systemd group, nested groups expanded."""
    seen = seen if seen is not None else set()
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(["systemd-analyze", "syscall-filter", name], capture_output=True, text=True,
                         timeout=30, check=True).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        word = line.strip()
        if not word or word.startswith("#"):
            continue
        calls |= syscall_group(word, seen) if word.startswith("@") else {word}
    return calls


def sandbox(allowed):
    libc = ctypes.CDLL(None, use_errno=True)

    def apply():
        if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "PR_SET_NO_NEW_PRIVS")
        if libc.prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "PR_SET_MDWE")
        f = seccomp.SyscallFilter(defaction=seccomp.ERRNO(errno.EPERM))
        for call in allowed:
            try:
                f.add_rule(seccomp.ALLOW, call)
            except (RuntimeError, ValueError):
                pass  # not a system call of this architecture
        f.load()
    return apply


def mdwe_supported():
    out = subprocess.run(["/usr/bin/python3", "-c",
                          "import ctypes; print(ctypes.CDLL(None).prctl(65, 1, 0, 0, 0))"],
                         capture_output=True, text=True, timeout=30)
    return out.stdout.strip() == "0"


@unittest.skipIf(seccomp is None, "python3-seccomp is not installed")
@unittest.skipUnless(mdwe_supported(), "this kernel has no PR_SET_MDWE (Linux 6.3 and later)")
class UnderTheUnitsRestrictions(unittest.TestCase):
    def test_relay_and_diagnostics_work(self):
        peer = Peer()
        self.addCleanup(peer.close)
        allowed = syscall_group("@system-service") - syscall_group("@privileged")
        k = Kestreld(config_fn=lambda k: kafka_config(k, peer.bootstrap), preexec_fn=sandbox(allowed))
        self.addCleanup(k.close)
        k.wait_listening(timeout=30)
        k.wait_listening(k.metrics_port)
        with open(f"/proc/{k.proc.pid}/status") as f:
            status = f.read()
        self.assertRegex(status, r"(?m)^Seccomp:\s+2$", "no system-call filter on the process")
        self.assertRegex(status, r"(?m)^NoNewPrivs:\s+1$")

        push_events(k, 50, "sandbox")
        wait_for(lambda: buffer_size(k) == 0, timeout=30, what="buffer drained")
        wait_for(lambda: sorted(v["ab"] for v in (decode(SCHEMA, d) for d in consume(peer.bootstrap))
                                if v["ah"] == "sandbox") == list(range(50)),
                 timeout=30, step=0.5, what="every event in Kafka")

        status, _, profile = http("GET", k.url("/debug/pprof/profile?seconds=1"), timeout=20)
        self.assertEqual(status, 200, profile[:200])
        self.assertGreater(len(profile), 0)
        status, _, trace = http("GET", k.url("/debug/pprof/trace?seconds=0.2"), timeout=20)
        self.assertEqual(status, 200)
        self.assertIn(b"# kestreld trace v1", trace)
        status, _, symbols = http("GET", k.url("/debug/pprof/symbol"))
        self.assertEqual((status, symbols), (200, b"num_symbols: 1\n"))
        self.assertIn("circular_buffer_items 0", http("GET", k.metrics_url())[2].decode())

        k.signal(signal.SIGHUP)
        wait_for(lambda: "SIGHUP ignored" in k.stdout(), timeout=5, what="SIGHUP record")
        k.signal(signal.SIGTERM)
        self.assertEqual(k.wait_exit(timeout=30), 0, k.stderr())
        self.assertNotRegex(k.stdout() + k.stderr(), r"(?i)operation not permitted")


if __name__ == "__main__":
    unittest.main()
