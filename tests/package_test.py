"""The Debian package: scripts/package builds it from the binary of this
build, dpkg installs it, and the installed files, the system user, the
conffiles, the modes and owners of the configuration and the state
directories, the unit (systemd-analyze verify) and `kestreld -check-config`
on the installed configuration are checked; then it is purged and the machine
is left as it was. Needs root (CI runs as root); skipped otherwise."""

import glob
import os
import shutil
import pwd
import grp
import stat
import subprocess
import tempfile
import unittest

from harness import BINARY

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
UNIT = "/lib/systemd/system/kestreld.service"
ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")


def run(*argv, timeout=120):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=ENV)


def installed():
    out = run("dpkg-query", "-W", "-f=${Status}", "kestreld")
    return out.returncode == 0 and "installed" in out.stdout and "not-installed" not in out.stdout


def user_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


@unittest.skipUnless(os.geteuid() == 0, "installing a package needs root (CI runs the suite as root)")
class Package(unittest.TestCase):
    def setUp(self):
        if installed():
            self.skipTest("a kestreld package is installed on this machine; the test would replace it")
        self.had_user = user_exists("kestrel")
        self.addCleanup(self.leave_clean)
        tmp = tempfile.TemporaryDirectory(prefix="kestreld-package-")
        self.addCleanup(tmp.cleanup)
        out = run(os.path.join(ROOT, "scripts", "package"), "--binary", BINARY, "--out", tmp.name,
                  "--no-lintian", timeout=600)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        debs = glob.glob(os.path.join(tmp.name, "kestreld_*_*.deb"))
        self.assertEqual(len(debs), 1, debs)
        self.deb = debs[0]

    def leave_clean(self):
        if installed():
            run("dpkg", "--purge", "kestreld")
        if not self.had_user:
            shutil.rmtree("/var/lib/kestreld", ignore_errors=True)
        if not self.had_user and user_exists("kestrel"):
            run("userdel", "kestrel")
        try:
            grp.getgrnam("kestrel")
            if not self.had_user:
                run("groupdel", "kestrel")
        except KeyError:
            pass

    def test_install_check_and_purge(self):
        out = run("dpkg", "-i", self.deb)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

        for path in ("/usr/sbin/kestreld", "/etc/kestrel.d/kestrel.yaml", "/etc/kestrel.d/event.avsc",
                     UNIT, "/etc/logrotate.d/kestreld", "/usr/share/man/man8/kestreld.8.gz",
                     "/usr/share/kestreld/prometheus/kestreld-rules.yml",
                     "/usr/share/kestreld/grafana/kestreld.json", "/usr/share/doc/kestreld/copyright"):
            self.assertTrue(os.path.isfile(path), path)
        self.assertTrue(os.access("/usr/sbin/kestreld", os.X_OK))
        self.assertTrue(glob.glob("/usr/share/doc/kestreld/OPERATIONS.md*"))

        conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", "kestreld").stdout
        for path in ("/etc/kestrel.d/kestrel.yaml", "/etc/kestrel.d/event.avsc", "/etc/logrotate.d/kestreld"):
            self.assertIn(path + " ", conffiles)

        user = pwd.getpwnam("kestrel")
        self.assertLess(user.pw_uid, 1000, "not a system user")
        self.assertEqual(user.pw_dir, "/var/lib/kestreld")
        self.assertTrue(user.pw_shell.endswith("nologin"), user.pw_shell)
        # Nothing the service keeps is open to other users: the configuration
        # may hold Kafka credentials, the buffer holds the events. The failover
        # directory takes files from an upstream in group kestrel.
        modes = {
            "/etc/kestrel.d/kestrel.yaml": ("root", "kestrel", 0o640),
            "/var/lib/kestreld": ("kestrel", "kestrel", 0o750),
            "/var/lib/kestreld/buffer": ("kestrel", "kestrel", 0o750),
            "/var/lib/kestreld/failover": ("kestrel", "kestrel", 0o2770),
            "/var/log/kestreld": ("kestrel", "adm", 0o750),
        }
        for path, (owner, group, mode) in modes.items():
            st = os.stat(path)
            got = (pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name, stat.S_IMODE(st.st_mode))
            self.assertEqual(got, (owner, group, mode), f"{path}: {got[0]}:{got[1]} {got[2]:o}")
        with open(UNIT) as f:
            self.assertIn("\nUMask=0027\n", f.read())

        verify = run("systemd-analyze", "verify", UNIT)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        self.assertNotIn("kestreld.service", verify.stdout + verify.stderr)

        # As the service's user, on the installed configuration.
        check = run("runuser", "-u", "kestrel", "--", "/usr/sbin/kestreld", "-check-config")
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn("/etc/kestrel.d/kestrel.yaml: 0 error(s)", check.stdout)
        self.assertEqual(check.stderr, "", "the installed configuration draws warnings")

        # A purge keeps the state directory while it holds events on their way:
        # a buffer (wherever in it) whose front is behind its head or cannot be
        # read, or a failover file.
        state = "/var/lib/kestreld"

        def put(path, data):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

        def buffer_at(queue, head, front):
            put(os.path.join(queue, "meta_data", "page-0.dat"), head.to_bytes(8, "big") + bytes(8))
            if front is not None:
                put(os.path.join(queue, "front_index", "page-0.dat"), front.to_bytes(8, "big"))

        kept = [
            ("the default buffer, front 3, head 5", lambda: buffer_at(f"{state}/buffer", 5, 3)),
            ("a buffer elsewhere in the state directory", lambda: buffer_at(f"{state}/spool/q", 5, 3)),
            ("a buffer without its front page", lambda: buffer_at(f"{state}/buffer", 5, None)),
            ("a failover file", lambda: put(f"{state}/failover/x/fail.json", b"{}\n")),
        ]
        for i, (name, make) in enumerate(kept):
            with self.subTest(name):
                if i > 0:
                    out = run("dpkg", "-i", self.deb)
                    self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                for sub in ("buffer", "spool", "failover"):
                    shutil.rmtree(os.path.join(state, sub), ignore_errors=True)
                make()
                out = run("dpkg", "--purge", "kestreld")
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                self.assertIn("/var/lib/kestreld kept", out.stdout + out.stderr)
                self.assertFalse(os.path.lexists("/usr/sbin/kestreld"))
        self.assertTrue(os.path.isfile(f"{state}/failover/x/fail.json"))

        # ... and deletes one that is drained (front = head).
        out = run("dpkg", "-i", self.deb)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        shutil.rmtree(f"{state}/failover")
        buffer_at(f"{state}/buffer", 5, 5)
        buffer_at(f"{state}/spool/q", 7, 7)
        put(f"{state}/buffer/data/page-0.dat", bytes(16))
        put(f"{state}/buffer/buffer-id", b"0123456789abcdef0123456789abcdef\n")
        out = run("dpkg", "--purge", "kestreld")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        for path in ("/usr/sbin/kestreld", "/etc/kestrel.d/kestrel.yaml", UNIT, "/var/lib/kestreld",
                     "/var/log/kestreld", "/etc/systemd/system/multi-user.target.wants/kestreld.service"):
            self.assertFalse(os.path.lexists(path), path)


if __name__ == "__main__":
    unittest.main()
