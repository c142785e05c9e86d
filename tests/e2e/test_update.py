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
import launch_support
import texts
from launch_support import LaunchTestCase

SCRIPTS = os.path.join(harness.SOURCE_DIR, "scripts")
SERVER = os.path.join(harness.SOURCE_DIR, "tests", "support", "update_server.py")
T = texts.update_flow
NOTES = "  修复了崩溃  \r\n\r\n\r\n\r\n- 更快的启动\t\n"
# The update prompt for these notes: line ends unified, trailing blanks dropped, one blank line kept.
PROMPT = T.kPromptBase.format("0.4.2", "0.4.1") + T.kPromptNotes + "修复了崩溃\n\n- 更快的启动"
# A manifest that offers nothing newer than the installed 0.4.1.
UP_TO_DATE = {"version": "0.4.1", "url": "https://127.0.0.1/none", "signature": "c2ln"}
IDLE = {"overview": {"counts": {"running": 0, "queued": 0}}}
GRACE = 15  # seconds: the quit's grace for the gateway, the longest a quit may take


def fill(template, *values):
    return template.format(*values)


def pattern(template):
    """A whole line of `template`, each placeholder a group."""
    return re.compile("^" + "".join("(.*)" if part == "{}" else re.escape(part)
                                    for part in re.split(r"(\{\})", template)) + "$")


GATEWAY_TAG = "QV_GATEWAY_TAG"  # src/core/hosting/guardian.h: what every gateway of a shell carries


def processes_of(exe, shell_pids):
    """Live processes of one installed copy: whatever runs its executable (a shell, its guardian, a
    relaunched copy), a restart waiting to exec it, and whatever carries the gateway tag of one of
    the shells `shell_pids` (their gateways and anything those started)."""
    tags = tuple(f"{GATEWAY_TAG}={pid}-".encode() for pid in shell_pids)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        state = harness.proc_stat(entry)
        if not state or state[0] in "ZX":
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == exe:
                found.append(int(entry))
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().split(b"\0")
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if exe.encode() in cmdline or any(v.startswith(tags) for v in environ):
            found.append(int(entry))
    return found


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
    is more than a day old. A test file of its own subclasses it with another NAME, so that two
    files running at once never share a folder."""
    NAME = "update-e2e"
    dir = None
    server = None

    @classmethod
    def get(cls):
        if cls.dir:
            return cls
        cls.dir = os.path.join(harness.BUILD_DIR, cls.NAME)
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
                    f"-DQV_UPDATER_CA_FILE={info['ca']}", "-DQV_TEST_FAULTS=ON"]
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
        cls.files = os.path.join(served, "files")
        for f in (cls.name, "latest.json"):
            shutil.copy(os.path.join(cls.out["0.4.2"], f), os.path.join(cls.files, f))
        return cls

    @classmethod
    def serve(cls, manifest=None):
        """What the server offers from now on as latest.json: `manifest`, or the packaged 0.4.2's."""
        path = os.path.join(cls.files, "latest.json")
        if manifest is None:
            shutil.copy(os.path.join(cls.out["0.4.2"], "latest.json"), path + ".tmp")
        else:
            with open(path + ".tmp", "w", encoding="utf-8") as f:
                json.dump(manifest, f)
        os.replace(path + ".tmp", path)

    @classmethod
    def manifest(cls):
        """The packaged 0.4.2's manifest and its entry for this machine."""
        with open(os.path.join(cls.out["0.4.2"], "latest.json"), encoding="utf-8") as f:
            m = json.load(f)
        return m, m["platforms"][f"linux-{platform.machine()}"]

    @classmethod
    def sign(cls, path, file_name):
        """The manifest's signature text for the file at `path`, its trusted comment naming `file_name`."""
        sig = path + ".test.minisig"
        subprocess.run(["minisign", "-S", "-s", os.path.join(cls.dir, "key.sec"), "-m", path, "-x", sig, "-t",
                        f"timestamp:{int(time.time())}\tfile:{file_name}"], check=True, capture_output=True,
                       stdin=subprocess.DEVNULL)
        with open(sig, "rb") as f:
            text = base64.b64encode(f.read()).decode()
        os.remove(sig)
        return text

    @classmethod
    def requests(cls):
        """The paths the server was asked for, in order."""
        try:
            with open(os.path.join(cls.dir, "served", "requests.log"), encoding="utf-8") as f:
                return [json.loads(line)["path"] for line in f if line.strip()]
        except FileNotFoundError:
            return []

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


class InstalledShell(harness.Installed, harness.Shell):
    """The shell from an installed 0.4.1, with background checks on and soon; its dialogs (and the
    answers they got) on standard output."""

    def env(self):
        env = super().env()
        env.update(QV_UPDATE_DISABLE="0", QV_UPDATE_CHECK_DELAY_SECS="2", QV_SKIP_DOCKER_CHECK="1")
        env.update(self.extra_env)
        return env

    def shown(self):
        """Every dialog this shell (not a relaunched copy) has shown and had answered, in order:
        {"kind", "title", "text", "buttons", "answer"}."""
        out = []
        for name in sorted(os.listdir(self.home)):
            if name.startswith("stderr-"):
                with open(os.path.join(self.home, name), encoding="utf-8", errors="replace") as f:
                    out += [json.loads(m) for m in re.findall(r"dialog (\{.*\})$", f.read(), re.M)]
        return out

    def ready_count(self):
        return len([l for l in self.log_lines() if texts.prefix(texts.shell.kSupReady) in l])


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
        return self.desktop.dialog(title, timeout)

    def answer(self, shell, title, button=0, timeout=90):
        """Answers the dialog titled `title` as a user would: the first button with Return (the
        default), the second of two by a click on it (the right half of the button row). Returns
        what the dialog showed."""
        seen = len(shell.shown())
        win = self.dialog(title, timeout)
        if button == 0:
            self.desktop.key(win, "Return")
        else:
            out = self.desktop.run(["xwininfo", "-id", win], check=True)
            w = int(re.search(r"Width:\s+(\d+)", out).group(1))
            h = int(re.search(r"Height:\s+(\d+)", out).group(1))
            self.desktop.click(win, 3 * w // 4, h - 14)
        shown = harness.wait_for(lambda: [d for d in shell.shown()[seen:] if d["title"] == title], 10,
                                 what=f"the answer to {title!r}")[0]
        self.assertEqual(shown["answer"], button, shown)
        return shown

    def check_from_menu(self, shell):
        """The menu's "检查更新…"."""
        shell.activate_action("menu-check-update")

    def assert_untouched(self, apps, shell):
        """The installed 0.4.1 is as it was: no receipt, backup or staging left, the shell never
        began to wind down."""
        with open(os.path.join(apps, "Quorvel.app", "Contents", "Info.plist"), encoding="utf-8") as f:
            self.assertIn("<string>0.4.1</string>", f.read())
        self.assertFalse(os.path.exists(os.path.join(shell.data, "update-receipt.json")))
        self.assertEqual(sorted(os.listdir(apps)), ["Quorvel.app"])
        self.assertNotIn(T.kLogQuieting, shell.log_lines())
        self.assertIsNone(shell.proc.poll())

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
        relaunched_check, _ = shell.wait_log(fill(T.kLogChecking, "0.4.2", T.kBackground), timeout=90)
        harness.wait_for(lambda: shell.ready_count() >= 2, 90, what="the relaunched shell's console")
        # A manual check while that background one still runs is only told to wait.
        shell.wait_log(T.kLogUpToDate, after=relaunched_check + 1, timeout=60)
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
        self.check_from_menu(shell)
        manual, _ = shell.wait_log(fill(T.kLogChecking, "0.4.2", T.kManual), timeout=60)
        shell.wait_log(T.kLogUpToDate, after=manual + 1, timeout=60)
        self.desktop.key(self.dialog(T.kTitle), "Return")

    def test_decline_silences_background_checks_and_a_manual_check_meanwhile_is_told_to_wait(self):
        apps, exe = self.install()
        shell = InstalledShell(self.desktop, exe, extra_env={"QV_TEST_CHECK_INTERVAL_SECS": "2"})
        self.addCleanup(shell.stop)
        self.addCleanup(self.end_copies, exe)
        shell.start()
        self.dialog(T.kTitleNew)
        # While the prompt waits, the menu's check is told to wait, and the schedule's next checks
        # (every 2 s here) do nothing at all.
        self.check_from_menu(shell)
        busy = self.answer(shell, T.kTitle)
        self.assertEqual((busy["kind"], busy["text"], busy["buttons"]), ("info", T.kBusy, [T.kOk]))
        time.sleep(3)
        checking = fill(T.kLogChecking, "0.4.1", T.kBackground)
        self.assertEqual(shell.log_lines().count(checking), 1)

        prompt = self.answer(shell, T.kTitleNew, button=1)  # "稍后"
        self.assertEqual((prompt["kind"], prompt["text"], prompt["buttons"]),
                         ("info", PROMPT, [T.kButtonNow, T.kButtonLater]))
        declined, _ = shell.wait_log(fill(T.kLogDeclined, "0.4.2"))
        # The next background check finds 0.4.2 again and stays silent.
        shell.wait_log(fill(T.kLogSkipped, "0.4.2"), after=declined + 1, timeout=30)
        self.assertEqual([d["title"] for d in shell.shown()], [T.kTitle, T.kTitleNew])
        self.assertEqual(self.desktop.run(["xdotool", "search", "--onlyvisible", "--name", f"^{T.kTitleNew}$"]), "")

        # A manual check asks again.
        self.check_from_menu(shell)
        self.assertEqual(self.answer(shell, T.kTitleNew, button=1)["text"], PROMPT)
        shell.wait_log(fill(T.kLogDeclined, "0.4.2"), after=declined + 1)
        self.assertNotIn(T.kLogDownloading, shell.log_lines())
        self.assert_untouched(apps, shell)

    def test_background_off_and_refused_packages_leave_the_installed_version(self):
        """With background checks off nothing is asked on the schedule; manual checks still work,
        and each bad package ends in its dialog with 0.4.1 untouched (a refused version is offered
        again by a manual check)."""
        apps, exe = self.install()
        self.addCleanup(self.b.serve)
        base = f"https://127.0.0.1:{self.b.port}"
        manifest, entry = self.b.manifest()
        package = os.path.join(self.b.files, self.b.name)
        with open(package, "rb") as f:
            tampered = bytearray(f.read())
        tampered[len(tampered) // 2] ^= 0x20
        with open(os.path.join(self.b.files, "tampered.app.tar.gz"), "wb") as f:
            f.write(tampered)

        def variant(**changes):
            m = json.loads(json.dumps(manifest))
            m["platforms"][f"linux-{platform.machine()}"].update(changes)
            return m

        cases = [
            # (what, manifest, dialog text, rejection code)
            ("announced length above the cap", variant(url=base + "/lie/400000000/10"), T.kTooBig, None),
            ("bytes changed after signing", variant(url=base + "/file/tampered.app.tar.gz"), T.kDownloadFailed, None),
            ("signed for another file name",
             variant(signature=self.b.sign(package, f"Quorvel_9.9.9_{platform.machine()}.app.tar.gz")),
             T.kRefused, "name-mismatch"),
        ]
        asked = len([p for p in self.b.requests() if p == "/file/latest.json"])
        shell = InstalledShell(self.desktop, exe, extra_env={"QV_UPDATE_DISABLE": "1", "QV_TEST_CHECK_INTERVAL_SECS": "1"})
        self.addCleanup(shell.stop)
        self.addCleanup(self.end_copies, exe)
        shell.start()
        shell.wait_log(T.kLogDisabled)
        shell.wait_log(texts.prefix(texts.shell.kSupReady), timeout=60)
        time.sleep(4)  # the first check would have come after 2 s
        self.assertFalse([l for l in shell.log_lines() if l.startswith(texts.prefix(T.kLogChecking))])
        self.assertEqual(len([p for p in self.b.requests() if p == "/file/latest.json"]), asked)

        rejected = os.path.join(shell.data, "update-rejected.json")
        for what, m, text, code in cases:
            with self.subTest(what):
                self.b.serve(m)
                at = len(shell.log_lines())
                self.check_from_menu(shell)
                shell.wait_log(fill(T.kLogChecking, "0.4.1", T.kManual), after=at)
                self.answer(shell, T.kTitleNew)  # "现在更新"
                shown = self.answer(shell, T.kTitleUpdate)
                self.assertEqual((shown["kind"], shown["text"], shown["buttons"]), ("warning", text, [T.kOk]))
                if code is None:
                    shell.wait_log(texts.prefix(T.kLogDownloadFailed), after=at)
                    self.assertFalse(os.path.exists(rejected))
                else:
                    shell.wait_log(fill(texts.update_guard.kLogRejected, "0.4.2", code, ""), after=at)
                    with open(rejected, encoding="utf-8") as f:
                        record = json.load(f)
                    self.assertEqual((record["code"], record["feedVersion"], record["from"]), (code, "0.4.2", "0.4.1"))
                    self.assertEqual(os.stat(rejected).st_mode & 0o777, 0o600)
                self.assert_untouched(apps, shell)

        # The installed copy still starts and reaches its console.
        os.kill(shell.proc.pid, signal.SIGTERM)
        self.assertEqual(shell.proc.wait(30), 0)
        shell.proc = None
        shell.start()
        harness.wait_for(lambda: shell.ready_count() >= 2, 60, what="the console of the next start")

    def test_a_quit_at_any_step_of_a_refused_update_ends_every_process(self):
        """SIGTERM during the download, while the guard checks the package, at its verdict and
        around the refusal dialog: every time, the shell, its guardian and its gateway are gone
        within the gateway's grace, and nothing starts again."""
        apps, exe = self.install()
        self.addCleanup(self.b.serve)
        manifest, _ = self.b.manifest()
        package = os.path.join(self.b.files, self.b.name)

        def variant(**changes):
            m = json.loads(json.dumps(manifest))
            m["platforms"][f"linux-{platform.machine()}"].update(changes)
            return m

        trickle = variant(url=f"https://127.0.0.1:{self.b.port}/trickle/200")
        refused = variant(signature=self.b.sign(package, f"Quorvel_9.9.9_{platform.machine()}.app.tar.gz"))
        logged = lambda text: lambda shell: shell.wait_log(text, timeout=120)
        dialog = lambda shell: self.dialog(T.kTitleUpdate, timeout=120)
        moments = [
            # (moment, what the server offers, what the signal waits for, then how long)
            ("download starting", trickle, logged(T.kLogDownloading), 0),
            ("download under way", trickle, logged(T.kLogDownloading), 1.0),
            ("guard checking", refused, logged(texts.prefix(T.kLogDownloaded)), 0),
            ("verdict", refused, logged(texts.prefix(texts.update_guard.kLogRejected)), 0),
            ("dialog opening", refused, dialog, 0),
            ("dialog open", refused, dialog, 0.5),
        ]
        for round in range(2):
            for moment, offer, when, delay in moments:
                with self.subTest(moment, round=round):
                    self.b.serve(offer)
                    shell = InstalledShell(self.desktop, exe)
                    try:
                        shell.start()
                        self.desktop.key(self.dialog(T.kTitleNew), "Return")  # "现在更新"
                        when(shell)
                        time.sleep(delay)
                        pid = shell.proc.pid
                        os.kill(pid, signal.SIGTERM)
                        harness.wait_for(lambda: not processes_of(exe, [pid]), GRACE, step=0.1,
                                         what=f"every process of the installed copy gone; log:\n{shell.log()}")
                        self.assertEqual(shell.proc.wait(1), 0)
                        self.assertIn(texts.shell.kQuitDone, shell.log_lines())
                        time.sleep(1)  # a restart would have come by now
                        self.assertEqual(processes_of(exe, [pid]), [])
                        self.assertNotIn(T.kLogQuieting, shell.log_lines())
                    finally:
                        # A copy left behind would hold the single instance for the next round.
                        shell.stop()
        self.assertEqual(sorted(os.listdir(apps)), ["Quorvel.app"])

    def test_running_tasks_are_asked_about_and_cancel_installs_nothing(self):
        apps, exe = self.install()
        shell = InstalledShell(self.desktop, exe)
        self.addCleanup(shell.stop)
        self.addCleanup(self.end_copies, exe)
        demo = os.path.join(shell.data, "demo-gateway.json")
        launch_support.write_json(demo, {"overview": {"counts": {"running": 2, "queued": 1}}})
        self.addCleanup(launch_support.write_json, demo, IDLE)  # so that the quit at the end asks nothing
        shell.start()
        # The gateway answers before the question is asked, so its tasks are counted.
        shell.wait_log(texts.prefix(texts.shell.kSupReady), timeout=60)
        self.answer(shell, T.kTitleNew)  # "现在更新"
        shown = self.answer(shell, T.kTitleRunning, button=1)  # "取消"
        self.assertEqual((shown["kind"], shown["text"], shown["buttons"]),
                         ("warning", T.kRunningPrompt.format(3, 15), [T.kButtonContinue, T.kButtonCancel]))
        self.assert_log_order(shell, T.kLogAccepted, fill(T.kLogTasks, 3), fill(T.kLogTasksChoice, T.kButtonCancel))
        self.assert_untouched(apps, shell)
        self.assertTrue(shell.gateway_pids())

    def test_install_failures_relaunch_the_old_version_or_exit_leaving_the_backup(self):
        cases = [("old-intact", T.kLogOldIntact, T.kOldIntact), ("restored", T.kLogRestored, T.kRestored),
                 ("restore-failed", T.kLogRestoreFailed, T.kRestoreFailed)]
        self.addCleanup(self.b.serve)
        for fault, log_format, text in cases:
            with self.subTest(fault):
                self.b.serve()
                apps, exe = self.install()
                shell = InstalledShell(self.desktop, exe, extra_env={"QV_TEST_INSTALL_FAULT": fault})
                self.addCleanup(shell.stop)
                self.addCleanup(self.end_copies, exe)
                shell.start()
                shell.wait_log(texts.prefix(texts.shell.kSupReady), timeout=60)
                self.answer(shell, T.kTitleNew)  # "现在更新"
                # The sequence has what it needs; a relaunched copy finds nothing newer.
                self.b.serve(UP_TO_DATE)
                _, line = shell.wait_log(pattern(log_format), timeout=120)
                values = pattern(log_format).match(line).groups()
                shown = self.answer(shell, T.kTitleUpdate)
                self.assertEqual((shown["kind"], shown["text"], shown["buttons"]), ("error", text.format(*values), [T.kOk]))
                self.assertFalse(os.path.exists(os.path.join(shell.data, "update-receipt.json")))
                self.assertFalse(os.path.exists(os.path.join(apps, ".quorvel-update-tmp")))
                self.assertEqual(shell.proc.wait(60), 0)
                if fault != "restore-failed":
                    # The old version, whole again, comes back up and finds nothing newer.
                    harness.wait_for(lambda: shell.ready_count() >= 2, 90, what="the relaunched console")
                    shell.wait_log(T.kLogUpToDate, timeout=60)
                    self.assert_log_order(shell, T.kLogRelaunchAfterFailure, fill(T.kLogChecking, "0.4.1", T.kBackground))
                    with open(os.path.join(apps, "Quorvel.app", "Contents", "Info.plist"), encoding="utf-8") as f:
                        self.assertIn("<string>0.4.1</string>", f.read())
                    self.assertEqual(sorted(os.listdir(apps)), ["Quorvel.app"])
                    self.end_copies(exe)
                else:
                    backup = os.path.join(apps, ".quorvel-update-backup")
                    self.assertEqual(values[1], os.path.join(backup, "Quorvel.app"))
                    self.assertFalse([l for l in shell.log_lines() if l in (T.kLogRelaunch, T.kLogRelaunchAfterFailure)])
                    self.assertTrue(os.listdir(backup))
                    self.assertFalse(os.path.exists(os.path.join(apps, "Quorvel.app")))


if __name__ == "__main__":
    unittest.main()
