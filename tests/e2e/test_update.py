"""The self-update on the installed layout: Release builds of this tree as 0.4.1 and 0.4.2 that
trust a test key and a loopback HTTPS server with its own certificate authority, packaged by
scripts/package once per run. The installed 0.4.1 finds 0.4.2, asks, downloads and checks it,
writes the receipt and the backup, stops its gateway, installs and relaunches into 0.4.2."""

import base64
import hashlib
import json
import os
import platform
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness
import texts
from launch_support import LaunchTestCase

SCRIPTS = os.path.join(harness.SOURCE_DIR, "scripts")
SERVER = os.path.join(harness.SOURCE_DIR, "tests", "support", "update_server.py")
T = texts.update_flow
NOTES = "  修复了崩溃  \r\n\r\n\r\n\r\n- 更快的启动\t\n"


def fill(template, *values):
    return template.format(*values)


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Builds:
    """The server, the key and both packages. One Release tree, reconfigured for each version (only
    the files that read the version are rebuilt), the key and the server's authority are kept in
    QV_BUILD_DIR/update-e2e, so a later run only rebuilds what changed (a first run builds a
    Release tree: minutes). Started over when the port is taken or the authority (valid two days)
    is more than a day old."""
    dir = None
    server = None

    @classmethod
    def get(cls):
        if cls.dir:
            return cls
        cls.dir = os.path.join(harness.BUILD_DIR, "update-e2e")
        state_file = os.path.join(cls.dir, "state.json")
        state = None
        try:
            with open(state_file, encoding="utf-8") as f:
                state = json.load(f)
            if time.time() - state["created"] > 86400 or not port_free(state["port"]):
                state = None
        except (OSError, ValueError, KeyError):
            state = None
        if state is None:
            shutil.rmtree(cls.dir, ignore_errors=True)
            os.makedirs(cls.dir)
            key = os.path.join(cls.dir, "key")
            subprocess.run(["minisign", "-G", "-W", "-p", key + ".pub", "-s", key + ".sec"], check=True,
                           capture_output=True)
            state = {"created": time.time(), "port": free_port()}
        served = os.path.join(cls.dir, "served")
        os.makedirs(os.path.join(served, "files"), exist_ok=True)
        cls.server = subprocess.Popen(["/usr/bin/python3", SERVER, served, str(state["port"])], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True, start_new_session=True)
        info = json.loads(cls.server.stdout.readline())
        cls.port = info["port"]
        with open(state_file, "w", encoding="utf-8") as f:
            json.dump(state, f)
        key = os.path.join(cls.dir, "key")
        with open(key + ".pub", "rb") as f:
            cls.pubkey = base64.b64encode(f.read()).decode()
        cls.endpoint = f"https://127.0.0.1:{cls.port}/file/latest.json"
        settings = [f"-DQV_UPDATER_ENDPOINTS=[\"{cls.endpoint}\"]", f"-DQV_UPDATER_PUBKEY={cls.pubkey}",
                    f"-DQV_UPDATER_CA_FILE={info['ca']}"]
        env = {k: v for k, v in os.environ.items() if not k.startswith("QV_")}
        env.update(QV_SIGN_KEY=key + ".sec", QV_DEB_COMPRESSION="none")
        cls.out = {}
        for version in ("0.4.1", "0.4.2"):
            out = os.path.join(cls.dir, "dist-" + version)
            shutil.rmtree(out, ignore_errors=True)
            args = [os.path.join(SCRIPTS, "package"), "--build-dir", os.path.join(cls.dir, "build"),
                    "--out", out, "--base-url", f"https://127.0.0.1:{cls.port}/file", "--notes", NOTES,
                    "--cmake-arg", f"-DQV_VERSION_OVERRIDE={version}"]
            for s in settings:
                args += ["--cmake-arg", s]
            res = subprocess.run(args, env=env, capture_output=True, text=True)
            if res.returncode != 0:
                cls.cleanup()
                raise AssertionError(f"scripts/package failed:\n{res.stdout}\n{res.stderr}")
            cls.out[version] = out
        cls.name = f"Quorvel_0.4.2_{platform.machine()}.app.tar.gz"
        for f in (cls.name, "latest.json"):
            shutil.copy(os.path.join(cls.out["0.4.2"], f), os.path.join(served, "files", f))
        return cls

    @classmethod
    def cleanup(cls):
        if cls.server and cls.server.poll() is None:
            cls.server.stdin.close()
            try:
                cls.server.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(cls.server.pid, signal.SIGKILL)
                cls.server.wait()
        cls.dir = None


def tearDownModule():
    Builds.cleanup()


class InstalledShell(harness.Shell):
    """The shell from an installed 0.4.1, with background checks on and soon."""

    def __init__(self, desktop, exe, **kw):
        super().__init__(desktop, **kw)
        self.exe_path = exe

    @property
    def exe(self):
        return self.exe_path

    def env(self):
        env = super().env()
        env.pop("QV_DEV_ROOT", None)
        env.pop("QV_NODE", None)
        env.update(QV_UPDATE_DISABLE="0", QV_UPDATE_CHECK_DELAY_SECS="2", QV_SKIP_DOCKER_CHECK="1")
        return env


class LauncherMonitor:
    """The LauncherEntry Update signals on the test bus, as a dock sees them."""

    ENTRY = re.compile(r'string "progress"\s+variant\s+double ([-0-9.e+]+)\s+\)\s+dict entry\(\s+'
                       r'string "progress-visible"\s+variant\s+boolean (true|false)')

    def __init__(self, desktop, path):
        self.path = path
        out = open(path, "wb")
        self.proc = subprocess.Popen(["dbus-monitor", "--session",
                                      "type='signal',interface='com.canonical.Unity.LauncherEntry'"],
                                     env={**os.environ, **desktop.env}, stdout=out, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        out.close()
        time.sleep(0.5)  # the match rule is in place

    def progress(self):
        with open(self.path, encoding="utf-8", errors="replace") as f:
            return [(float(v), vis == "true") for v, vis in self.ENTRY.findall(f.read())]

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait()


class UpdateTest(LaunchTestCase):
    @classmethod
    def setUpClass(cls):
        cls.b = Builds.get()
        super().setUpClass()

    def install(self, version="0.4.1"):
        apps = tempfile.mkdtemp(prefix="qv-apps-")
        self.addCleanup(shutil.rmtree, apps, True)
        subprocess.run(["tar", "-xzf", os.path.join(self.b.out[version], f"Quorvel_{version}_{platform.machine()}.app.tar.gz"),
                        "-C", apps], check=True)
        return apps, os.path.join(apps, "Quorvel.app", "Contents", "MacOS", "quorvel")

    def end_copies(self, exe):
        """Every copy of the installed shell, the relaunched one included, quits."""
        for pid in harness.shell_processes(exe):
            os.kill(pid, signal.SIGTERM)
        harness.wait_for(lambda: not harness.shell_processes(exe), 30, what="the installed shells to end")

    def dialog(self, title, timeout=90):
        def find():
            out = self.desktop.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"]).split()
            return out[0] if out else None
        return harness.wait_for(find, timeout, what=f"the dialog {title!r}")

    def test_main_path_installs_and_relaunches_into_the_new_version(self):
        apps, exe = self.install()
        monitor = LauncherMonitor(self.desktop, os.path.join(apps, "..", os.path.basename(apps) + "-bus.txt"))
        self.addCleanup(monitor.stop)
        shell = InstalledShell(self.desktop, exe)
        self.addCleanup(shell.stop)
        self.addCleanup(self.end_copies, exe)
        shell.start()
        shell.wait_log(fill(T.kLogChecking, "0.4.1", T.kBackground), timeout=60)
        prompt = self.dialog(T.kTitleNew)
        shot = os.path.join(self.b.dir, "update-prompt.png")  # kept with the builds, for a look
        self.desktop.screenshot(shot)
        print(f"update prompt screenshot: {shot}")
        self.desktop.key(prompt, "Return")  # the default button: "现在更新"

        shell.wait_log(fill(T.kLogInstalled, "0.4.2"), timeout=120)
        # The old process ends by itself; reaped here as a desktop's launcher would (the restart
        # waits until it is gone).
        shell.proc.wait(60)
        shell.wait_log(fill(T.kLogChecking, "0.4.2", T.kBackground), timeout=90)
        harness.wait_for(lambda: len([l for l in shell.log_lines() if texts.prefix(texts.shell.kSupReady) in l]) >= 2, 90,
                         what="the relaunched shell's console")
        self.assert_log_order(shell, T.kLogDownloading, texts.prefix(T.kLogDownloaded), T.kLogAccepted,
                              texts.prefix(T.kLogBackedUp), T.kLogQuieting, T.kLogQuiet,
                              fill(T.kLogInstalled, "0.4.2"), texts.update_flow.kLogRelaunch,
                              fill(T.kLogChecking, "0.4.2", T.kBackground))

        with open(os.path.join(shell.data, "update-receipt.json"), encoding="utf-8") as f:
            receipt = json.load(f)
        with open(os.path.join(self.b.out["0.4.2"], self.b.name), "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()
        self.assertEqual(os.stat(os.path.join(shell.data, "update-receipt.json")).st_mode & 0o777, 0o600)
        self.assertEqual((receipt["from"], receipt["to"], receipt["pkgSha256"], receipt["source"]),
                         ("0.4.1", "0.4.2", sha, self.b.endpoint))
        self.assertEqual(receipt["pubkeyFingerprint"], hashlib.sha256(self.b.pubkey.encode()).hexdigest())
        self.assertFalse(os.path.exists(os.path.join(apps, ".quorvel-update-backup")))
        self.assertFalse(os.path.exists(os.path.join(apps, ".quorvel-update-tmp")))
        with open(os.path.join(apps, "Quorvel.app", "Contents", "Info.plist"), encoding="utf-8") as f:
            self.assertIn("<string>0.4.2</string>", f.read())

        # The launcher entry's bar: from 0, up to 1, then removed.
        progress = monitor.progress()
        self.assertGreaterEqual(len(progress), 3, progress)
        self.assertEqual(progress[0], (0.0, True))
        self.assertIn((1.0, True), progress)
        self.assertEqual(progress[-1][1], False)
        values = [v for v, vis in progress if vis]
        self.assertEqual(values, sorted(values))

        # The menu's "检查更新…" (its action, as the menu bar sends it) runs a manual check in the
        # relaunched copy, which tells the user that it is up to date.
        self.desktop.run(["gdbus", "call", "--session", "--dest", harness.IDENTIFIER, "--object-path",
                          "/" + harness.IDENTIFIER.replace(".", "/"), "--method", "org.gtk.Actions.Activate",
                          "menu-check-update", "[]", "{}"], check=True)
        shell.wait_log(fill(T.kLogChecking, "0.4.2", T.kManual), timeout=60)
        shell.wait_log(T.kLogUpToDate, timeout=60)
        self.desktop.key(self.dialog(T.kTitle), "Return")


if __name__ == "__main__":
    unittest.main()
