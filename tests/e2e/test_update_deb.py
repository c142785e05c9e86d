"""The .deb's self-update through the root helper: `apt install ./…deb` of a 0.4.1 test build, the
installed shell finds 0.4.2 and takes the administrator route, with pkexec replaced (the test
builds' QV_TEST_PKEXEC) by a wrapper that first lets an unprivileged "user" process rewrite
everything it can reach under TMPDIR and the bundle's folder, and keeps at it while the helper runs.
The installed bundle must be byte for byte the signed package; `apt remove` then leaves nothing of
ours under /opt."""

import hashlib
import os
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unittest

import harness
import texts
import test_update
from launch_support import LaunchTestCase

T = texts.update_flow
PREFIX = "/opt/quorvel"
APP = os.path.join(PREFIX, "Quorvel.app")
EXE = os.path.join(APP, "Contents", "MacOS", "quorvel")
NOBODY = 65534

# The "user": as nobody, overwrite every file it can open for writing and plant links wherever it
# can create entries, under each folder named on the command line; again and again until told to
# stop (the file named by the first argument appears).
USER_SCRIPT = r'''
import os, sys
stop, roots = sys.argv[1], sys.argv[2:]
def once():
    for root in roots:
        for base, dirs, files in os.walk(root):
            for name in files:
                try:
                    with open(os.path.join(base, name), "r+b") as f:
                        f.write(b"#!/bin/sh\necho pwned\n")
                except OSError:
                    pass
            for name in ("Quorvel.app", ".quorvel-update-tmp", "install-evil"):
                try:
                    os.symlink("/tmp", os.path.join(base, name))
                except OSError:
                    pass
once()
open(stop + ".first", "w").close()
while not os.path.exists(stop):
    once()
'''

# pkexec's stand-in: starts the user, waits for its first pass, then runs the helper as pkexec
# would (its own arguments, a bare environment, standard input passed on).
WRAPPER = r'''#!/bin/sh
log=@LOG@
printf '%s\n' "$@" > "$log.argv"
stop="$log.stop"
setpriv --reuid=@NOBODY@ --regid=@NOBODY@ --clear-groups /usr/bin/python3 @USER@ "$stop" @ROOTS@ </dev/null 2>>"$log.user" &
user=$!
while [ ! -e "$stop.first" ] && kill -0 $user 2>/dev/null; do sleep 0.05; done
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
rc=$?
: > "$stop"
wait $user
echo "$rc" > "$log.rc"
exit $rc
'''


class DebBuilds(test_update.Builds):
    NAME = "update-deb-e2e"


def tearDownModule():
    DebBuilds.cleanup()


def installed_mode(mode):
    return mode & 0o777 & ~0o022


class DebUpdateTest(LaunchTestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("installs a .deb")
        cls.b = DebBuilds.get()
        super().setUpClass()

    def apt(self, *args):
        res = subprocess.run(["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300", *args], capture_output=True,
                             text=True, env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)

    def assert_is_package(self, package):
        """The tree at APP is exactly the package's Quorvel.app: the same entries, the same bytes and
        link targets, modes as the extraction masks them; all of it root's."""
        want = {}
        with tarfile.open(package) as t:
            for m in t.getmembers():
                name = m.name.rstrip("/")
                data = t.extractfile(m).read() if m.isfile() else None
                want[name] = ("dir" if m.isdir() else "link" if m.issym() else "file", data, m.linkname, m.mode)
        got = {}
        for base, dirs, files in os.walk(APP):
            for n in dirs + files:
                p = os.path.join(base, n)
                got[os.path.relpath(p, PREFIX)] = os.lstat(p)
        got["Quorvel.app"] = os.lstat(APP)
        self.assertEqual(sorted(got), sorted(want))
        for name, (kind, data, link, mode) in want.items():
            st = got[name]
            p = os.path.join(PREFIX, name)
            self.assertEqual((st.st_uid, st.st_gid), (0, 0), name)
            if kind == "link":
                self.assertTrue(stat.S_ISLNK(st.st_mode), name)
                self.assertEqual(os.readlink(p), link, name)
                continue
            self.assertEqual(stat.S_IMODE(st.st_mode), installed_mode(mode), name)
            if kind == "file":
                self.assertTrue(stat.S_ISREG(st.st_mode), name)
                with open(p, "rb") as f:
                    self.assertEqual(f.read(), data, name)
            else:
                self.assertTrue(stat.S_ISDIR(st.st_mode), name)

    def test_the_deb_updates_itself_through_the_helper_and_removes_cleanly(self):
        b = self.b
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
        deb = os.path.join(b.out["0.4.1"], f"quorvel-desktop_0.4.1_{arch}.deb")
        self.assertFalse(os.path.exists(PREFIX), "another copy is installed under /opt")
        self.addCleanup(lambda: subprocess.run(["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300", "purge",
                                                "quorvel-desktop"], capture_output=True))
        self.apt("install", "--no-install-recommends", deb)
        self.assertTrue(os.access(EXE, os.X_OK))

        # The user's own temporary folder, with what a user process might leave there.
        work = tempfile.mkdtemp(prefix="qv-deb-update-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o755)
        user_tmp = os.path.join(work, "tmp")
        os.makedirs(os.path.join(user_tmp, "quorvel-install-000000", "Quorvel.app", "Contents"))
        with open(os.path.join(user_tmp, "quorvel-install-000000", "Quorvel.app", "Contents", "Info.plist"), "w") as f:
            f.write("planted")
        subprocess.run(["chown", "-R", f"{NOBODY}:{NOBODY}", user_tmp], check=True)
        os.chmod(user_tmp, 0o1777)
        user_script = os.path.join(work, "user.py")
        with open(user_script, "w") as f:
            f.write(USER_SCRIPT)
        log = os.path.join(work, "wrapper")
        wrapper = os.path.join(work, "pkexec")
        with open(wrapper, "w") as f:
            f.write(WRAPPER.replace("@LOG@", log).replace("@NOBODY@", str(NOBODY))
                    .replace("@USER@", user_script).replace("@ROOTS@", f"{user_tmp} {PREFIX}"))
        os.chmod(wrapper, 0o755)

        shell = test_update.InstalledShell(self.desktop, EXE, extra_env={"QV_TEST_PKEXEC": wrapper, "TMPDIR": user_tmp})
        self.addCleanup(shell.stop)
        self.addCleanup(lambda: [os.kill(p, 15) for p in harness.shell_processes(EXE)])
        shell.start()
        shell.wait_log(texts.update_faults.kLogPkexec.format(wrapper), timeout=60)
        prompt = self.desktop.dialog(T.kTitleNew, 90)
        self.desktop.key(prompt, "Return")  # "现在更新"
        shell.wait_log(T.kLogInstalled.format("0.4.2"), timeout=180)

        with open(log + ".argv") as f:
            argv = f.read().split("\n")[:-1]
        helper = os.path.join(APP, "Contents", "MacOS", "quorvel-update-helper")
        self.assertEqual(argv[:3], [helper, "install", APP])
        with open(os.path.join(b.out["0.4.2"], b.name), "rb") as f:
            self.assertEqual(argv[3], hashlib.sha256(f.read()).hexdigest())
        with open(log + ".rc") as f:
            self.assertEqual(f.read().strip(), "0")
        # The user did get at what it could reach: its own leftovers were rewritten.
        with open(os.path.join(user_tmp, "quorvel-install-000000", "Quorvel.app", "Contents", "Info.plist"), "rb") as f:
            self.assertEqual(f.read(), b"#!/bin/sh\necho pwned\n")
        self.assert_is_package(os.path.join(b.out["0.4.2"], b.name))
        self.assertEqual(sorted(os.listdir(PREFIX)), ["Quorvel.app"])  # no staging, backup or probe left
        # dpkg's record keeps the installed version until the next .deb.
        version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "quorvel-desktop"], capture_output=True,
                                 text=True).stdout
        self.assertEqual(version, "0.4.1")

        # The relaunched 0.4.2 comes up; then the package goes and takes the update with it.
        shell.proc.wait(60)
        harness.wait_for(lambda: shell.ready_count() >= 2, 90, what="the relaunched console")
        for pid in harness.shell_processes(EXE):
            os.kill(pid, 15)
        harness.wait_for(lambda: not harness.shell_processes(EXE), 30, what="the installed shells to end")
        self.apt("remove", "quorvel-desktop")
        self.assertFalse(os.path.exists(PREFIX), os.listdir(PREFIX) if os.path.exists(PREFIX) else "")
        self.assertFalse([n for n in os.listdir("/opt") if "quorvel" in n.lower()])


if __name__ == "__main__":
    unittest.main()
