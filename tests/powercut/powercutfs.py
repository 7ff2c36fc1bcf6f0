"""Runs powercutfs for power-cut tests: a mount on a temporary directory whose
unsynced writes a cut throws away, and a remount that shows what survived.

    with PowerCutFS() as fs:          # mounted at fs.mountpoint
        ... run something that writes under fs.mountpoint ...
        fs.cut()                      # the power goes: unsynced data is lost,
                                      # later writes and syncs fail (EIO)
        ... kill -9 what was running on the mount ...
        fs.remount()                  # what a disk would hold after the cut

Every wait is bounded, and the file system's process is stopped by its PID
(SIGTERM, then SIGKILL and a lazy unmount if it does not go). Needs root
and /dev/fuse: see unavailable()."""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BUILD_DIR = os.environ.get("KESTREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
BINARY = os.environ.get("POWERCUTFS", os.path.join(BUILD_DIR, "tests", "powercut", "powercutfs"))


def unavailable():
    """Why powercutfs cannot run here, or None."""
    if os.geteuid() != 0:
        return "powercutfs mounts need root"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if shutil.which("fusermount3") is None:
        return "no fusermount3 (package fuse3)"
    if not os.access(BINARY, os.X_OK):
        return f"no powercutfs binary at {BINARY}"
    return None


_SYNC_FILE_RANGE_WRITE_AND_WAIT = 1 | 2 | 4
_libc = ctypes.CDLL(None, use_errno=True)


def write_back(fd):
    """Makes the kernel write a file's dirty pages to the file system without
    a sync, as its own write-back would: what a disk may hold at a cut
    without anyone having asked for it."""
    if _libc.sync_file_range(fd, ctypes.c_int64(0), ctypes.c_int64(0), _SYNC_FILE_RANGE_WRITE_AND_WAIT) != 0:
        raise OSError(ctypes.get_errno(), "sync_file_range")


def is_mounted(path):
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 4 and fields[4].encode().decode("unicode_escape") == path:
                return True
    return False


class PowerCutFS:
    """One file system, mounted until close(); its journal (the durable state)
    lives beside the mount point in the same temporary directory."""

    def __init__(self, mount=True, names_by_directory_sync=False):
        """names_by_directory_sync: name changes become durable only by a sync
        of a directory (POSIX's strict rule), not by any file's sync as on
        ext4."""
        self._names_rule = ["--names-by-directory-sync"] if names_by_directory_sync else []
        self._dir = tempfile.TemporaryDirectory(prefix="powercutfs-")
        self.mountpoint = os.path.join(self._dir.name, "mnt")
        self.journal = os.path.join(self._dir.name, "journal")
        self.control = os.path.join(self._dir.name, "control")
        self.log = os.path.join(self._dir.name, "powercutfs.log")
        os.mkdir(self.mountpoint)
        self.proc = None
        if mount:
            self.mount()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def mount(self, timeout=10.0):
        """Starts the file system on the journal's durable state and waits
        until the mount serves requests."""
        assert self.proc is None, "already mounted"
        if os.path.exists(self.control):
            os.unlink(self.control)
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(
                [BINARY, "--journal", self.journal, "--control", self.control, *self._names_rule,
                 "-o", "allow_other,default_permissions", self.mountpoint],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + timeout
        while not (os.path.exists(self.control) and is_mounted(self.mountpoint)):
            if self.proc.poll() is not None:
                code = self.proc.returncode
                self.proc = None
                raise AssertionError(f"powercutfs exited with {code}: {self.log_text()}")
            if time.monotonic() > deadline:
                self.unmount()
                raise AssertionError(f"powercutfs did not mount in {timeout}s: {self.log_text()}")
            time.sleep(0.02)
        self.command("stats")

    def command(self, line, timeout=5.0):
        """Sends one control command; returns the answer after "ok"."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(self.control)
            s.sendall(line.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(256)
                if not chunk:
                    break
                answer += chunk
        answer = answer.decode().strip()
        if answer != "ok" and not answer.startswith("ok "):
            raise AssertionError(f"powercutfs {line!r}: {answer!r}")
        return answer[3:]

    def cut(self, keep=0.0, seed=0):
        """The power goes. keep > 0 makes it a torn cut: each unsynced 4 KiB
        block, and the pending name changes, survive with that probability."""
        self.command("cut" if keep == 0 else f"cut {keep} {seed}")

    def commit(self):
        """Makes the pending name changes durable, as a journal commit."""
        self.command("commit")

    def stats(self):
        """Counters: writes, bytes, syncs, commits, cut."""
        return {k: int(v) for k, v in (item.split("=") for item in self.command("stats").split())}

    def last_syncs(self, directory):
        """(last, before): the two latest syncs that stored content in files
        of directories named `directory`, on time.monotonic's clock (0: none)."""
        last, before = self.command(f"synced {directory}").split()
        return float(last), float(before)

    def unmount(self, timeout=10.0):
        """Stops the file system (a cut, if none came before) and removes the
        mount, even while something still uses it or the process hangs."""
        code = 0
        if self.proc is not None:
            proc, self.proc = self.proc, None
            try:
                proc.send_signal(signal.SIGTERM)  # libfuse detaches the mount and exits
                code = proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=timeout)
        if is_mounted(self.mountpoint):
            subprocess.run(["fusermount3", "-u", "-z", self.mountpoint], timeout=timeout,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if is_mounted(self.mountpoint):
            raise AssertionError(f"{self.mountpoint} is still mounted")
        if code != 0:  # a failure of its own (a sanitizer's report, for one)
            raise AssertionError(f"powercutfs exited with {code}: {self.log_text()}")

    def remount(self):
        """Unmounts and mounts again: the tree then holds the durable state."""
        self.unmount()
        self.mount()

    def log_text(self):
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")[-2000:]

    def close(self):
        try:
            self.unmount()
        finally:
            self._dir.cleanup()
