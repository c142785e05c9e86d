"""Helpers for the launch, Docker, failure and quit tests: shells on the demo gateway or on the
fake one, the installed bundle layout, the gateway's access log, page buttons and process checks."""

import json
import os
import re
import shutil
import signal
import subprocess

import harness
import texts
from harness import NODE, SOURCE_DIR, Shell, ShellTestCase, wait_for

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes")
FAKE_GATEWAY = os.path.join(FAKES, "gateway.py")
FAKE_DOCKER = os.path.join(FAKES, "docker")
NODE_WITH_ACCESS_LOG = os.path.join(FAKES, "node-with-access-log")

# The shell's own texts, from their one home.
STARTING = texts.shell.kStarting
TITLE_NOT_ISOLATED = texts.shell.kTitleNotIsolated
SUP_START = texts.shell.kSupStart
SUP_SPLASH_SET = texts.shell.kSupSplashSet
SUP_SPAWNED = texts.prefix(texts.shell.kSupSpawned)
SUP_READY = texts.prefix(texts.shell.kSupReady)
SUP_RESOLVE_FAILED = texts.prefix(texts.shell.kSupResolveFailed)
SUP_SPAWN_FAILED = texts.prefix(texts.shell.kSupSpawnFailed)
SUP_READY_FAILED = texts.prefix(texts.shell.kSupReadyFailed)
ISOLATED = texts.prefix(texts.shell.kSandboxIsolated)
HANDOVER_SERVED = texts.shell.kHandoverServed
REPEATED_EXIT = texts.prefix(texts.shell.kRepeatedExit).rstrip("\n")
MISSING_PART = texts.gateway.kBundleIncomplete
SPAWN_ERROR = texts.gateway.kSpawnFailed
EXIT_BEFORE_READY = texts.gateway.kExitedEarly
NOT_READY_IN_TIME = texts.gateway.kNotReady
NO_TOKEN = texts.gateway.kNoToken
DOCKER_STATE = texts.docker.kLogState
DOCKER_READY = texts.docker.kLogReady
DOCKER_CONTINUE = texts.docker.kLogContinue
DOCKER_OPEN = texts.docker.kLogOpen
QUIT_TASKS = texts.shell.kQuitTasks
QUIT_CHOICE = texts.shell.kQuitChoice
QUIT_DONE = texts.shell.kQuitDone
QUIT_DUPLICATE = texts.shell.kQuitDuplicate
QUIT_TITLE = texts.shell.kQuitTitle
QUIT_CONFIRM = texts.shell.kQuitConfirm
QUIT_CANCEL = texts.shell.kQuitCancel
PREFS_FILE = 'shell-prefs.json'
PREFS_SKIP = '{"dockerSkip":true,"v":1}'
PART_SCRIPT = texts.gateway.kPartScript
PART_NODE = texts.gateway.kPartNode
RESTARTING = texts.shell.kRestarting
BY_SIGNAL = texts.gateway.kSignal

RED = "#dc2626"        # the error message
PRIMARY = "#171717"    # filled primary buttons (light appearance)


class LaunchShell(Shell):
    """A shell whose gateway is the demo one (with the access log) or the fake one (`fake`: its
    fake-gateway.json). With `bundle` it runs from a copy of the installed layout instead of the
    development one, which is also what turns the Docker gate on."""

    def __init__(self, desktop, fake=None, bundle=None, extra_env=None, home=None, node=None):
        env = {"QV_E2E_REAL_NODE": NODE}
        env.update(extra_env or {})
        node = node or (FAKE_GATEWAY if fake is not None else NODE_WITH_ACCESS_LOG)
        super().__init__(desktop, home=home, node=node, extra_env=env)
        if fake is not None:
            self.configure(fake)
        self.bundle = None
        if bundle is not None:
            opts = {"node": self.node}
            opts.update(bundle)
            self.bundle = make_bundle(os.path.join(self.home, "bundle"), **opts)

    @property
    def exe(self):
        return os.path.join(self.bundle, "Contents", "MacOS", "quorvel") if self.bundle else harness.SHELL_BIN

    def env(self):
        env = super().env()
        if self.bundle:
            env.pop("QV_DEV_ROOT", None)
            env.pop("QV_NODE", None)
        return env

    def start(self, wait_window=True):
        self.launch()
        if wait_window:
            # A cold web view on a machine busy with other tests can take a while.
            self.window = self.wait_window(timeout=45)
        return self

    def relaunch(self):
        """A later run of the shell on the same home, after this one has ended."""
        self.proc = None
        return self.start()

    def stop(self):
        super().stop()
        for pid in self.gateway_group_members():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    # ---- the fake gateway and the demo gateway's answers ----

    def configure(self, cfg):
        """What the fake gateway's next start does (fake-gateway.json)."""
        write_json(os.path.join(self.data, "fake-gateway.json"), cfg)

    def demo_answers(self, cfg):
        """What the demo gateway answers from now on (demo-gateway.json)."""
        write_json(os.path.join(self.data, "demo-gateway.json"), cfg)

    def access_log(self):
        try:
            with open(os.path.join(self.data, "access-log.jsonl")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def console_loads(self):
        """Requests for the console page made by the web view (not the shell's readiness probe)."""
        return [e for e in self.access_log() if e.get("path") == "/" and e.get("browser")]

    # ---- processes ----

    def started_gateways(self):
        """Process ids of every gateway this shell started, from its log."""
        return [int(m) for m in re.findall(re.escape(SUP_SPAWNED) + r"(\d+)", self.log())]

    def gateway_group_members(self):
        """Live processes in the process groups of the gateways this shell started."""
        groups = set(self.started_gateways())
        return [pid for pid, pgid in processes() if pgid in groups]

    def wait_no_gateway(self, timeout=10):
        wait_for(lambda: not self.gateway_group_members(), timeout, step=0.1,
                 what=f"no gateway process left; alive: {self.gateway_group_members()}")

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the shell did not end within {timeout}s; log:\n{self.log()}")

    # ---- the window ----

    def title(self):
        return self.desktop.title(self.window)

    def screenshot(self, name):
        return self.desktop.screenshot(os.path.join(self.home, name))

    def share(self, png, colour, fuzz="6%"):
        """Share of the window's pixels close to `colour`."""
        return self.desktop.share_of_colour(png, self.geometry(), colour, fuzz)

    def red_box(self, png):
        """(x, y, width, height) inside the window around everything drawn in the error colour, or
        None when nothing is."""
        if self.share(png, RED, fuzz="12%") == 0:
            return None
        x, y, w, h = self.geometry()
        out = self.desktop.run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-alpha", "off",
                                "-fuzz", "12%", "-fill", "black", "+opaque", RED, "-fill", "white", "-opaque", RED,
                                "-bordercolor", "black", "-border", "1", "-format", "%@", "info:"], check=True)
        bw, bh, bx, by = map(int, re.fullmatch(r"(\d+)x(\d+)\+(\d+)\+(\d+)", out.strip()).groups())
        return (bx - 1, by - 1, bw, bh)

    def primary_button(self, png):
        """Whether the window shows a filled primary button: a solid block of the primary colour
        (10 × 8 pixels; the button's padding alone holds one), which no stroke of text is."""
        x, y, w, h = self.geometry()
        out = self.desktop.run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-alpha", "off",
                                "-fuzz", "6%", "-fill", "black", "+opaque", PRIMARY, "-fill", "white", "-opaque", PRIMARY,
                                "-morphology", "Erode", "Rectangle:10x8", "-format", "%[fx:maxima]", "info:"], check=True)
        return float(out) > 0

    def wait_error_on_screen(self, timeout=10):
        """Waits until the splash page shows its error state (red text) and returns the shot."""
        def shot():
            png = self.screenshot("error.png")
            return png if self.red_box(png) else None
        return wait_for(shot, timeout, step=0.3, what="the error state on the splash page")

    def error_text(self, png):
        """The error message the window shows, as text, whatever the fonts draw: the message is
        the page's one selectable text, so a drag across its red text selects all of it (as a user
        would to copy it), and the X primary selection holds it."""
        bx, by, bw, bh = self.red_box(png)
        d = self.desktop
        d.xdotool("mousemove", "--window", self.window, bx - 3, by - 3)
        d.xdotool("mousedown", 1)
        d.xdotool("mousemove", "--window", self.window, bx + bw + 3, by + bh + 3)
        d.xdotool("mouseup", 1)
        return wait_for(lambda: d.run(["xclip", "-o", "-selection", "primary"]), 5,
                        what="the selected message")

    def gateway_output(self, run):
        """The lines the fake gateway printed in its `run`-th start before it was stopped (its
        farewell to the end of its input comes after the shell gave up on it), from gateway.log."""
        prefix = f"fake gateway run {run}: "
        with open(os.path.join(self.data, "logs", "gateway.log"), encoding="utf-8") as f:
            return [line for line in f.read().splitlines()
                    if line.startswith(prefix) and line != prefix + "input closed, leaving"]

    def dialog(self, timeout=10):
        """The quit confirmation dialog's window id, once it is on screen."""
        def find():
            ids = self.desktop.run(["xdotool", "search", "--onlyvisible", "--name", f"^{QUIT_TITLE}$"]).split()
            return ids[0] if ids else None
        return wait_for(find, timeout, what="the quit dialog")

    def dialogs(self):
        return self.desktop.run(["xdotool", "search", "--onlyvisible", "--name", f"^{QUIT_TITLE}$"]).split()

    def answer_dialog(self, label):
        """Clicks the dialog's button: its two buttons share the bottom row, confirm on the left."""
        win = self.dialog()
        out = self.desktop.run(["xwininfo", "-id", win], check=True)
        w = int(re.search(r"Width:\s+(\d+)", out).group(1))
        h = int(re.search(r"Height:\s+(\d+)", out).group(1))
        x = w // 4 if label == QUIT_CONFIRM else 3 * w // 4
        self.desktop.click(win, x, h - 14)
        wait_for(lambda: not self.dialogs(), 10, what="the dialog to close")

    def press_page_button(self, index):
        """Presses the `index`-th visible button of the splash page (in document order) with the
        keyboard: a click on the empty top of the page puts the focus start before every button."""
        x, y, w, h = self.geometry()
        self.desktop.click(self.window, w // 2, self.page_top() + 12)
        self.desktop.key(self.window, *(["Tab"] * (index + 1)), "space")


def write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, path)


# The window stage, a library the executable loads from beside its own real path.
WINDOW_STAGE = "libquorvel-window.so"


def make_bundle(root, node=None, script=True, node_mode=None):
    """The installed layout: Quorvel.app/Contents/MacOS/{quorvel,libquorvel-window.so,node}, Resources/quorvel.
    `node`: what MacOS/node links to (None: no runtime); `node_mode`: a plain file with that mode
    instead; `script`: whether Resources/quorvel holds the gateway script."""
    contents = os.path.join(root, "Quorvel.app", "Contents")
    macos = os.path.join(contents, "MacOS")
    resources = os.path.join(contents, "Resources")
    os.makedirs(macos)
    os.makedirs(resources)
    # A copy: the shell finds its resources from its own executable's path.
    shutil.copy2(harness.SHELL_BIN, os.path.join(macos, "quorvel"))
    shutil.copy2(os.path.join(os.path.dirname(harness.SHELL_BIN), WINDOW_STAGE), os.path.join(macos, WINDOW_STAGE))
    if node_mode is not None:
        with open(os.path.join(macos, "node"), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(macos, "node"), node_mode)
    elif node:
        os.symlink(node, os.path.join(macos, "node"))
    if script:
        os.symlink(SOURCE_DIR, os.path.join(resources, "quorvel"))
    else:
        os.makedirs(os.path.join(resources, "quorvel"))
    return os.path.join(root, "Quorvel.app")


def processes():
    """(pid, process group) of every live process."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = harness.proc_stat(entry)
        if fields and fields[0] != "Z":
            out.append((int(entry), int(fields[2])))
    return out


class LaunchTestCase(ShellTestCase):
    def shell(self, **kw):
        s = LaunchShell(self.desktop, **kw)
        self.addCleanup(s.stop)
        return s

    def assert_log_order(self, shell, *texts):
        """Each text appears in shell.log, in this order."""
        lines = shell.log_lines()
        at = 0
        for t in texts:
            found = next((i for i in range(at, len(lines)) if t in lines[i]), None)
            self.assertIsNotNone(found, f"{t!r} missing after line {at}; log:\n{shell.log()}")
            at = found + 1
