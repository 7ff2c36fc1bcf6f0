"""powercutfs keeps exactly what a disk keeps across a power cut, for the
calls the page queue and the failover files make: write, fsync, fdatasync,
ftruncate, fallocate, shared writable mappings with msync, create, rename
(with RENAME_NOREPLACE), unlink, mkdir; and the harness recovers a mount
whose process hangs."""

import ctypes
import errno
import mmap
import os
import signal
import time
import unittest

from powercut.powercutfs import PowerCutFS, is_mounted, unavailable, write_back

PAGE = 4096
RENAME_NOREPLACE = 1
AT_FDCWD = -100

libc = ctypes.CDLL(None, use_errno=True)


def rename_noreplace(src, dst):
    if libc.renameat2(AT_FDCWD, src.encode(), AT_FDCWD, dst.encode(), RENAME_NOREPLACE) != 0:
        raise OSError(ctypes.get_errno(), "renameat2")


def tree(root):
    """{relative path: bytes, or "dir"} of everything under root."""
    out = {}
    for parent, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(parent, d), root)] = "dir"
        for f in files:
            with open(os.path.join(parent, f), "rb") as fh:
                out[os.path.relpath(os.path.join(parent, f), root)] = fh.read()
    return out


def put(path, data, sync=os.fsync, mode=os.O_CREAT | os.O_WRONLY | os.O_TRUNC):
    fd = os.open(path, mode, 0o644)
    try:
        os.write(fd, data)
        if sync:
            sync(fd)
    finally:
        os.close(fd)


def sync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def close_after_cut(fd):
    """Closing writes dirty pages back; after a cut that fails, as it should."""
    try:
        os.close(fd)
    except OSError as e:
        if e.errno != errno.EIO:
            raise


# Each case: what runs on a fresh mount, then the tree expected after a cut.
# "old" is a file synced and committed before the case runs.
def case_fsync(m):
    put(f"{m}/a", b"kept", sync=os.fsync)


def case_fdatasync(m):
    put(f"{m}/a", b"kept", sync=os.fdatasync)


def case_write_after_sync(m):
    fd = os.open(f"{m}/old", os.O_WRONLY)
    os.pwrite(fd, b"LOST" * 2000, 0)
    os.close(fd)


def case_never_synced(m):
    put(f"{m}/a", b"lost", sync=None)


def case_created_without_directory_sync(m):
    put(f"{m}/a", b"kept")  # its fsync commits its name too, as ext4's journal does


def case_truncate_synced(m):
    fd = os.open(f"{m}/old", os.O_WRONLY)
    os.ftruncate(fd, 100)
    os.fsync(fd)
    os.close(fd)


def case_truncate_not_synced(m):
    fd = os.open(f"{m}/old", os.O_WRONLY)
    os.ftruncate(fd, 100)
    os.close(fd)


def case_truncate_and_grow(m):
    # The bytes cut off must not come back when the file grows again.
    fd = os.open(f"{m}/old", os.O_WRONLY)
    os.ftruncate(fd, 100)
    os.ftruncate(fd, 3 * PAGE)
    os.fdatasync(fd)
    os.close(fd)


def case_fallocate_synced(m):
    fd = os.open(f"{m}/a", os.O_CREAT | os.O_RDWR, 0o644)
    os.posix_fallocate(fd, 0, 64 * PAGE)
    os.fdatasync(fd)
    os.close(fd)


def case_fallocate_not_synced(m):
    fd = os.open(f"{m}/old", os.O_RDWR)
    os.posix_fallocate(fd, 0, 64 * PAGE)
    os.close(fd)


def case_rename_not_committed(m):
    put(f"{m}/.old.tmp", b"new")
    os.rename(f"{m}/.old.tmp", f"{m}/old")


def case_rename_then_sync(m):
    put(f"{m}/.old.tmp", b"new")
    os.rename(f"{m}/.old.tmp", f"{m}/old")
    put(f"{m}/other", b"x")  # any later sync commits the rename


def case_rename_noreplace(m):
    put(f"{m}/.a.tmp", b"new")
    try:
        rename_noreplace(f"{m}/.a.tmp", f"{m}/old")
        raise AssertionError("RENAME_NOREPLACE replaced a file")
    except OSError as e:
        if e.errno != errno.EEXIST:
            raise
    rename_noreplace(f"{m}/.a.tmp", f"{m}/a")
    sync_dir(m)


def case_unlink_not_committed(m):
    os.unlink(f"{m}/old")


def case_unlink_and_directory_sync(m):
    os.unlink(f"{m}/old")
    sync_dir(m)


def case_mkdir_not_committed(m):
    os.mkdir(f"{m}/d")


def case_mkdir_and_directory_sync(m):
    os.mkdir(f"{m}/d")
    sync_dir(m)


def case_created_and_directory_synced(m):
    put(f"{m}/a", b"kept")
    sync_dir(m)


OLD = b"old!" * 2000
CASES = [
    (case_fsync, {"a": b"kept"}),
    (case_fdatasync, {"a": b"kept"}),
    (case_write_after_sync, {}),
    (case_never_synced, {}),
    (case_created_without_directory_sync, {"a": b"kept"}),
    (case_truncate_synced, {"old": OLD[:100]}),
    (case_truncate_not_synced, {}),
    (case_truncate_and_grow, {"old": OLD[:100] + bytes(3 * PAGE - 100)}),
    (case_fallocate_synced, {"a": bytes(64 * PAGE)}),
    (case_fallocate_not_synced, {}),
    (case_rename_not_committed, {".old.tmp": b"new"}),
    (case_rename_then_sync, {"old": b"new", "other": b"x"}),
    (case_rename_noreplace, {"a": b"new"}),
    (case_unlink_not_committed, {}),
    (case_unlink_and_directory_sync, {"old": None}),
    (case_mkdir_not_committed, {}),
    (case_mkdir_and_directory_sync, {"d": "dir"}),
]


# The same calls where only a directory's sync commits names (POSIX's strict
# rule): a file's own sync keeps its content, not its name.
CASES_NAMES_BY_DIRECTORY_SYNC = [
    (case_created_without_directory_sync, {}),
    (case_created_and_directory_synced, {"a": b"kept"}),
    (case_mkdir_and_directory_sync, {"d": "dir"}),
]


@unittest.skipIf(unavailable(), unavailable())
class PowerCutTest(unittest.TestCase):
    def mount(self, **options):
        fs = PowerCutFS(**options)
        self.addCleanup(fs.close)
        return fs

    def test_cut_keeps_what_was_synced(self):
        for cases, options in ((CASES, {}), (CASES_NAMES_BY_DIRECTORY_SYNC, {"names_by_directory_sync": True})):
            for run, changes in cases:
                with self.subTest(run.__name__, **options):
                    fs = self.mount(**options)
                    m = fs.mountpoint
                    put(f"{m}/old", OLD)
                    sync_dir(m)
                    run(m)
                    fs.cut()
                    fs.remount()
                    want = {"old": OLD, **changes}
                    self.assertEqual(tree(m), {k: v for k, v in want.items() if v is not None})

    def test_shared_mapping_keeps_what_msync_covered(self):
        # The page queue's steps: create, fallocate, fdatasync, map, close the
        # descriptor, then write through the mapping and msync.
        fs = self.mount()
        path = f"{fs.mountpoint}/page"
        fd = os.open(path, os.O_CREAT | os.O_RDWR, 0o644)
        os.posix_fallocate(fd, 0, 16 * PAGE)
        os.fdatasync(fd)
        m = mmap.mmap(fd, 16 * PAGE, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
        os.close(fd)

        def stamp(pages, version):
            for i in pages:
                m[i * PAGE:i * PAGE + 8] = b"v%d-%05d" % (version, i)

        stamp(range(16), 1)
        before = fs.stats()
        m.flush()  # msync(MS_SYNC) of the whole mapping
        after = fs.stats()
        self.assertEqual(after["bytes"] - before["bytes"], 16 * PAGE)
        self.assertEqual(after["syncs"] - before["syncs"], 1)

        stamp([0, 8], 2)
        m.flush(0, PAGE)  # a range: page 0 is synced, page 8 is not even written
        stamp([1, 2, 3], 3)
        fd = os.open(path, os.O_RDWR)
        before = fs.stats()
        write_back(fd)  # the kernel writes pages 1-3 (and 8) back on its own
        after = fs.stats()
        self.assertEqual(after["bytes"] - before["bytes"], 4 * PAGE)
        self.assertEqual(after["syncs"], before["syncs"])
        stamp([4], 4)  # dirty at the cut

        fs.cut()
        m.close()
        close_after_cut(fd)
        with self.assertRaises(OSError):  # nothing after the cut is durable, and no caller is told so
            put(f"{fs.mountpoint}/late", b"late")
        fs.remount()

        expected = [b"v1-%05d" % i for i in range(16)]
        expected[0] = b"v2-00000"
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 16 * PAGE)
        self.assertEqual([data[i * PAGE:i * PAGE + 8] for i in range(16)], expected)
        self.assertFalse(os.path.exists(f"{fs.mountpoint}/late"))

    def test_mapping_unmapped_without_msync_is_lost(self):
        # munmap and close write the dirty pages back: not a sync.
        fs = self.mount()
        path = f"{fs.mountpoint}/page"
        put(path, bytes(4 * PAGE))
        fd = os.open(path, os.O_RDWR)
        m = mmap.mmap(fd, 4 * PAGE, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
        m[:4 * PAGE] = b"x" * (4 * PAGE)
        before = fs.stats()["bytes"]
        m.close()
        os.close(fd)
        self.assertEqual(fs.stats()["bytes"] - before, 4 * PAGE)
        fs.cut()
        fs.remount()
        with open(path, "rb") as f:
            self.assertEqual(f.read(), bytes(4 * PAGE))

    def test_last_syncs_are_the_syncs_that_stored_content_in_a_directory(self):
        fs = self.mount()
        m = fs.mountpoint
        os.mkdir(f"{m}/meta")
        self.assertEqual(fs.last_syncs("meta"), (0.0, 0.0))
        marks = []
        for i in range(3):
            start = time.monotonic()
            put(f"{m}/meta/page", b"head %d" % i)
            marks.append((start, time.monotonic()))
        put(f"{m}/other", b"elsewhere")
        fd = os.open(f"{m}/meta/page", os.O_RDONLY)
        try:
            os.fsync(fd)  # nothing to store: not a sync that counts
        finally:
            os.close(fd)
        last, before = fs.last_syncs("meta")
        self.assertTrue(marks[2][0] <= last <= marks[2][1], (marks, last))
        self.assertTrue(marks[1][0] <= before <= marks[1][1], (marks, before))

    def test_torn_cut_keeps_whole_blocks_of_what_was_written(self):
        fs = self.mount()
        path = f"{fs.mountpoint}/page"
        put(path, b"o" * (64 * PAGE))
        fd = os.open(path, os.O_RDWR)
        os.pwrite(fd, b"n" * (64 * PAGE), 0)
        os.close(fd)
        fs.cut(keep=0.5, seed=7)
        fs.remount()
        with open(path, "rb") as f:
            data = f.read()
        blocks = {data[i:i + PAGE] for i in range(0, len(data), PAGE)}
        self.assertEqual(blocks, {b"o" * PAGE, b"n" * PAGE})  # some of each, none torn inside

    def test_unmount_without_cut_loses_what_was_not_synced(self):
        fs = self.mount()
        put(f"{fs.mountpoint}/a", b"kept")
        put(f"{fs.mountpoint}/a", b"lost", sync=None, mode=os.O_WRONLY)
        fs.remount()
        self.assertEqual(tree(fs.mountpoint), {"a": b"kept"})

    def test_hung_file_system_is_unmounted_and_its_journal_survives_a_torn_tail(self):
        fs = self.mount()
        put(f"{fs.mountpoint}/a", b"kept")
        os.kill(fs.proc.pid, signal.SIGSTOP)  # stuck: it answers nothing, not even SIGTERM
        fs.unmount(timeout=2)
        self.assertFalse(is_mounted(fs.mountpoint))
        with open(fs.journal, "ab") as f:  # a record cut short by a kill while appending
            f.write(b"D" + (1000).to_bytes(8, "little") + b"partial")
        fs.mount()
        self.assertEqual(tree(fs.mountpoint), {"a": b"kept"})


if __name__ == "__main__":
    unittest.main()
