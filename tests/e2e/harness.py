"""End-to-end harness: the built shell in a private desktop.

A private X server (Xvfb), a window manager (openbox: full screen, minimise and focus need one),
a private D-Bus session bus, and a temporary home with its own data, configuration and runtime
folders. With QV_E2E_DESKTOP=wayland the desktop is a headless Wayland compositor (sway) instead,
and only the tests marked for both desktops run. Every process started here is ended here, by
process group, even when a test fails. Standard library only; run with /usr/bin/python3.
"""

import ctypes
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SOURCE_DIR = os.environ.get("QV_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("QV_BUILD_DIR") or os.path.join(SOURCE_DIR, "build")
SHELL_BIN = os.path.join(BUILD_DIR, "quorvel")
NODE = os.path.join(SOURCE_DIR, ".deps", "node", "bin", "node")
FAKE_GATEWAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_gateway.py")
IDENTIFIER = "io.bellwyn.quorvel"
SCREEN = (1600, 1000)
ACTIVATION_CLIENT = os.path.join(BUILD_DIR, "tests", "activation_client")
# The desktop this run's tests get: "x11" or "wayland".
DESKTOP_KIND = os.environ.get("QV_E2E_DESKTOP", "x11")
# The Wayland compositor refuses to run as root; a root test run starts it as this user, which
# scripts/bootstrap creates.
COMPOSITOR_USER = "qv-compositor"


def _kill_group(proc, sig=signal.SIGKILL):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, sig)
    except ProcessLookupError:
        pass


def _stop(proc, grace=3.0):
    """TERM to the process group, KILL after the grace, then reap."""
    if proc is None:
        return
    if proc.poll() is None:
        _kill_group(proc, signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            pass
    _kill_group(proc, signal.SIGKILL)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        pass


def wait_for(pred, timeout, step=0.05, what="condition"):
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= end:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(step)


def written(path):
    """The stripped text of the file at `path`, or None while it does not exist (for wait_for)."""
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


class Desktop:
    """Xvfb + openbox + a private session bus (optional)."""

    kind = "x11"

    def __init__(self, dbus=True):
        self.dbus = dbus
        self.root = tempfile.mkdtemp(prefix="qv-e2e-")
        self.procs = []
        self.buses = {}  # bus daemons by name
        self.env = {}
        self.unset = ["WAYLAND_DISPLAY", "DESKTOP_STARTUP_ID"]  # variables of the caller's environment the desktop's clients must not see

    def start(self):
        try:
            self._start_x()
            self._start_bus()
            self._start_wm()
        except BaseException:
            self.stop()
            raise
        return self

    def _spawn(self, argv, env=None, **kw):
        p = subprocess.Popen(argv, env=env, start_new_session=True, stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def _start_x(self):
        r, w = os.pipe()
        self._spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                     "-nolisten", "tcp", "-noreset"], pass_fds=[w],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            display = f.readline().strip()
        if not display:
            raise RuntimeError("Xvfb did not report a display")
        self.env["DISPLAY"] = ":" + display

    def _start_bus(self):
        if not self.dbus:
            # No bus at all: an address that cannot be reached, so GLib does not autolaunch one.
            self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "no-bus")
            return
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_daemon("bus")

    def bus_daemon(self, name):
        """Starts a private bus daemon listening on `name` in the desktop's folder and returns its
        address (the session bus, or a stand-in for the system bus)."""
        r, w = os.pipe()
        self.buses[name] = self._spawn(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--print-address={w}",
             "--address=unix:path=" + os.path.join(self.root, name)], pass_fds=[w],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            addr = f.readline().strip()
        if not addr:
            raise RuntimeError("dbus-daemon did not report an address")
        return addr

    def service(self, argv, log):
        """Starts a helper of the tests (a mock desktop service) that ends with the desktop; its
        output goes to the file `log`."""
        env = self.client_env()
        with open(log, "ab") as out:
            return self._spawn(argv, env=env, stdout=out, stderr=subprocess.STDOUT)

    def _start_wm(self):
        # openbox announces itself (_NET_SUPPORTING_WM_CHECK) as soon as it holds the screen, before
        # it has read its configuration and runs its event loop; a window mapped in between may
        # never be shown. Its start-up command runs once it is ready.
        env = dict(os.environ, **self.env)
        started = os.path.join(self.root, "wm-started")
        self._spawn(["openbox", "--sm-disable", "--startup", "touch " + shlex.quote(started)], env=env,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(started), 10, what="the window manager")

    def run(self, argv, check=False, timeout=20):
        res = subprocess.run(argv, env=self.client_env(), capture_output=True, text=True, timeout=timeout)
        if check and res.returncode != 0:
            raise RuntimeError(f"{argv} failed: {res.stderr}")
        return res.stdout

    def stop(self):
        for p in reversed(self.procs):
            _stop(p, grace=1.0)
        self.procs.clear()
        shutil.rmtree(self.root, ignore_errors=True)

    def client_env(self):
        env = {k: v for k, v in os.environ.items() if k not in self.unset}
        env.update(self.env)
        return env

    # ---- windows (a window is what find_window returned) ----

    def find_window(self, pid):
        """The visible main window of process `pid` (its title starts with the product's name)."""
        for w in self.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)]).split():
            if self.run(["xdotool", "getwindowname", w]).strip().startswith("Quorvel"):
                return w
        return None

    def geometry(self, window):
        """(x, y, width, height) of the window's client area in root coordinates."""
        out = self.run(["xwininfo", "-id", str(window)], check=True)
        val = lambda key: int(re.search(rf"{key}:\s+(-?\d+)", out).group(1))
        return (val("Absolute upper-left X"), val("Absolute upper-left Y"), val("Width"), val("Height"))

    def viewable(self, window):
        return "Map State: IsViewable" in self.run(["xwininfo", "-id", str(window)])

    def title(self, window):
        return self.run(["xdotool", "getwindowname", str(window)]).strip()

    def focused(self, window):
        return self.run(["xdotool", "getwindowfocus"]).strip() == str(window)

    def is_fullscreen(self, window):
        return "_NET_WM_STATE_FULLSCREEN" in self.run(["xprop", "-id", str(window), "_NET_WM_STATE"])

    def resize(self, window, width, height):
        self.xdotool("windowsize", window, width, height)

    # ---- input and output ----

    def xdotool(self, *args):
        return self.run(["xdotool", *map(str, args)], check=True)

    def key(self, window, *keys):
        """Sends keys to a window once it holds the keyboard focus. (xdotool's --sync trusts the
        window manager's _NET_ACTIVE_WINDOW, which is missing on a fresh desktop and can still name
        a hidden window: it may return before the focus has moved.)"""
        self.xdotool("windowactivate", window)
        wait_for(lambda: self.run(["xdotool", "getwindowfocus"]).strip() == str(window), 5,
                 what=f"the keyboard focus in window {window}")
        self.xdotool("key", "--clearmodifiers", *keys)

    def click(self, window, x, y, button=1):
        """Clicks at (x, y) inside the window."""
        self.xdotool("mousemove", "--window", window, x, y)
        self.xdotool("click", button)

    def screenshot(self, path):
        self.run(["import", "-display", self.env["DISPLAY"], "-window", "root", path], check=True)
        return path

    def colours_in(self, png, geom):
        """Number of distinct colours inside (x, y, w, h) of a screenshot."""
        x, y, w, h = geom
        out = self.run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-format", "%k", "info:"], check=True)
        return int(out.strip())

    def set_fullscreen(self, window, on):
        """Asks the window manager to put a window into (or out of) full screen, as a user would."""
        # add or remove, the state, no second state, a normal application asks
        self._ask_wm(window, "_NET_WM_STATE", 1 if on else 0, "_NET_WM_STATE_FULLSCREEN", 0, 1)

    def dialog(self, title, timeout=90):
        """The window id of a dialog titled `title` (not a main window, which may have that title
        too), once it is on screen."""
        def find():
            for w in self.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"]).split():
                if "_NET_WM_WINDOW_TYPE_DIALOG" in self.run(["xprop", "-id", w, "_NET_WM_WINDOW_TYPE"]):
                    return w
            return None
        return wait_for(find, timeout, what=f"the dialog {title!r}")

    def request_close(self, window):
        """Asks the window manager to close a window (_NET_CLOSE_WINDOW, what its close button
        does). Unlike a close key, this reaches the window wherever the keyboard focus is."""
        self._ask_wm(window, "_NET_CLOSE_WINDOW", 0, 2)  # no timestamp; a pager asks

    def _ask_wm(self, window, message, *data):
        """Sends the window manager a client message about `window`; atom names in `data` are
        interned."""
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        dpy = x11.XOpenDisplay(self.env["DISPLAY"].encode())
        if not dpy:
            raise RuntimeError("cannot open the test display")
        try:
            ev = Event()
            ev.xclient.type = 33  # ClientMessage
            ev.xclient.window = int(window)
            ev.xclient.message_type = x11.XInternAtom(dpy, message.encode(), 0)
            ev.xclient.format = 32
            for i, v in enumerate(data):
                ev.xclient.l[i] = x11.XInternAtom(dpy, v.encode(), 0) if isinstance(v, str) else v
            mask = (1 << 20) | (1 << 19)  # SubstructureRedirect | SubstructureNotify
            x11.XSendEvent(dpy, x11.XDefaultRootWindow(dpy), 0, mask, ctypes.byref(ev))
            x11.XFlush(dpy)
        finally:
            x11.XCloseDisplay(dpy)

    def share_of_colour(self, png, geom, colour, fuzz="15%"):
        """Share (0..1) of the pixels inside (x, y, w, h) that are close to `colour`. (Marks the
        matching pixels transparent and averages the alpha, which also works near black.)"""
        x, y, w, h = geom
        out = self.run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-alpha", "off",
                        "-fuzz", fuzz, "-transparent", colour, "-alpha", "extract", "-negate",
                        "-format", "%[fx:mean]", "info:"], check=True)
        return float(out.strip())


class WaylandDesktop(Desktop):
    """A headless sway + a private session bus (optional) + a virtual keyboard. Windows float, as
    on a desktop that stacks them, unless a test tiles one. A window here is the process id of
    the shell whose main window it is: the compositor gives a window a new id each time it is
    shown."""

    kind = "wayland"

    def __init__(self, dbus=True):
        super().__init__(dbus)
        self.unset = ["DISPLAY", "WAYLAND_DISPLAY", "DESKTOP_STARTUP_ID"]
        self.runtime = None

    def start(self):
        try:
            self._start_compositor()
            self._start_bus()
            # Clients see the keyboard focus only while the seat has a keyboard: one that stays
            # for the desktop's life (it types nothing; it sleeps, 2 × 50 minutes).
            self._spawn(["wtype", "-s", "3000000", "-s", "3000000"], env=self.client_env(),
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: "virtual keyboard" in self.compositor_log(), 10, what="the virtual keyboard")
        except BaseException:
            self.stop()
            raise
        return self

    def _start_compositor(self):
        # Its own runtime folder, which only the compositor's user may enter (root still can).
        self.runtime = tempfile.mkdtemp(prefix="qv-wl-")
        config = os.path.join(self.runtime, "sway.conf")
        with open(config, "w") as f:
            f.write(f"output HEADLESS-1 resolution {SCREEN[0]}x{SCREEN[1]} position 0 0\n"
                    "xwayland disable\n"
                    "default_border none\n"
                    "default_floating_border none\n"
                    "focus_on_window_activation focus\n"
                    "for_window [title=\".*\"] floating enable\n")
        argv = ["sway", "-d", "-c", config]
        if os.geteuid() == 0:
            try:
                user = pwd.getpwnam(COMPOSITOR_USER)
            except KeyError:
                raise RuntimeError(f"no user {COMPOSITOR_USER} for the compositor: run scripts/bootstrap")
            for path in (self.runtime, config):
                os.chown(path, user.pw_uid, user.pw_gid)
            argv = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups", *argv]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.runtime, "XDG_RUNTIME_DIR": self.runtime,
               "WLR_BACKENDS": "headless", "WLR_HEADLESS_OUTPUTS": "1", "WLR_LIBINPUT_NO_DEVICES": "1",
               "WLR_RENDERER": "pixman"}
        with open(os.path.join(self.root, "sway.log"), "wb") as log:
            proc = self._spawn(argv, env=env, stdout=log, stderr=subprocess.STDOUT)

        def sockets():
            if proc.poll() is not None:
                raise RuntimeError(f"sway ended at start:\n{self.compositor_log()[-3000:]}")
            names = os.listdir(self.runtime)
            display = [n for n in names if n.startswith("wayland-") and not n.endswith(".lock")]
            ipc = [n for n in names if n.startswith("sway-ipc.")]
            return (display[0], ipc[0]) if display and ipc else None
        display, ipc = wait_for(sockets, 15, what="the compositor's sockets")
        self.env["WAYLAND_DISPLAY"] = os.path.join(self.runtime, display)
        self.env["SWAYSOCK"] = os.path.join(self.runtime, ipc)
        self.env["GDK_BACKEND"] = "wayland"
        # The test's own clients (a shell has its own): GDK wants one even for an absolute display.
        self.env["XDG_RUNTIME_DIR"] = os.path.join(self.root, "runtime")
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        wait_for(lambda: self.swaymsg("-t", "get_outputs", check=False), 10, what="the compositor's answer")

    def stop(self):
        super().stop()
        if self.runtime:
            shutil.rmtree(self.runtime, ignore_errors=True)

    def compositor_log(self):
        try:
            with open(os.path.join(self.root, "sway.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def swaymsg(self, *args, check=True):
        res = subprocess.run(["swaymsg", "-r", *args], env=self.client_env(), capture_output=True, text=True,
                             timeout=20)
        if res.returncode != 0:
            if check:
                raise RuntimeError(f"swaymsg {args} failed: {res.stdout} {res.stderr}")
            return None
        return json.loads(res.stdout) if res.stdout.strip() else None

    def views(self):
        """Every window the compositor shows, as its tree describes them."""
        out = []

        def walk(node):
            if node.get("pid") is not None:
                out.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(self.swaymsg("-t", "get_tree"))
        return out

    def view(self, window):
        """The main window of the shell process `window`, or None while it is not shown."""
        for v in self.views():
            if str(v["pid"]) == str(window) and (v.get("name") or "").startswith("Quorvel"):
                return v
        return None

    def criteria(self, window):
        return f'[pid={int(window)} title="^Quorvel"]'

    def command(self, window, text):
        self.swaymsg(f"{self.criteria(window)} {text}")

    def find_window(self, pid):
        return str(pid) if self.view(pid) else None

    def geometry(self, window):
        r = self.view(window)["rect"]
        return (r["x"], r["y"], r["width"], r["height"])

    def viewable(self, window):
        return self.view(window) is not None

    def title(self, window):
        v = self.view(window)
        return v["name"] if v else ""

    def focused(self, window):
        v = self.view(window)
        return bool(v and v.get("focused"))

    def focused_view(self):
        return next((v for v in self.views() if v.get("focused")), None)

    def is_fullscreen(self, window):
        v = self.view(window)
        return bool(v and v.get("fullscreen_mode"))

    def resize(self, window, width, height):
        self.command(window, f"resize set {width} px {height} px")

    def set_fullscreen(self, window, on):
        self.command(window, "fullscreen " + ("enable" if on else "disable"))

    def request_close(self, window):
        self.command(window, "kill")  # what its close button does: the compositor asks it to close

    def key(self, window, *keys):
        """Sends keys (xdotool's names: "ctrl+q", "Escape") to the window once it has the focus.
        GTK 3 misses the last key of a keymap wtype uploads, so a spare key goes first and last."""
        self.command(window, "focus")
        wait_for(lambda: self.focused(window), 5, what=f"the keyboard focus in window {window}")
        mods = {"ctrl": "ctrl", "shift": "shift", "alt": "alt", "super": "logo"}
        for combo in keys:
            *held, key = combo.split("+")
            argv = ["wtype", "-k", "F24"]
            for m in held:
                argv += ["-M", mods[m.lower()]]
            argv += ["-k", key]
            for m in reversed(held):
                argv += ["-m", mods[m.lower()]]
            self.run(argv + ["-k", "F23"], check=True)

    def screenshot(self, path):
        self.run(["grim", path], check=True)
        return path


def make_desktop(dbus=True, kind=None):
    return (WaylandDesktop if (kind or DESKTOP_KIND) == "wayland" else Desktop)(dbus=dbus)


def both_desktops(test):
    """Marks a test (or a test class) to run on the Wayland desktop as well as on X11."""
    test.on_wayland = True
    return test


class ActivationClient:
    """A focused client of the desktop that covers the screen and asks for an activation token (on
    Wayland the compositor's xdg-activation token; on X11 a startup id with the server's time)."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.proc = subprocess.Popen([ACTIVATION_CLIENT], env=desktop.client_env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     start_new_session=True)
        self.token = None
        line = {}
        reader = threading.Thread(target=lambda: line.setdefault("v", self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(20)
        text = line.get("v") or ""
        if not text.startswith("token "):
            self.close()
            raise AssertionError(f"the activation client gave no token: {text!r}")
        self.token = text.split(" ", 1)[1].strip()

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            _stop(self.proc)
        self.proc.stdout.close()


# The shell's menu bar sits above the page in its window. Its height depends on the fonts and the
# theme, so it is measured with GTK itself on the test display: a menu bar of the same titles.
_MENUBAR_PROBE = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gio, Gtk
model = Gio.Menu()
for title in sys.argv[1:]:
    sub = Gio.Menu()
    sub.append(title, "app.none")
    model.append_submenu(title, sub)
bar = Gtk.MenuBar.new_from_model(model)
window = Gtk.Window()
window.add(bar)
bar.show_all()
print(bar.get_preferred_height()[0])
"""


def menubar_height(desktop):
    """Height in pixels of the shell's menu bar on this desktop (measured once)."""
    if getattr(desktop, "_menubar_height", None) is None:
        import texts
        m = texts.menu
        titles = [m.kAppTitle, m.kFile, m.kEdit, m.kView, m.kWindow, m.kHelp]
        out = desktop.run(["/usr/bin/python3", "-c", _MENUBAR_PROBE, *titles], check=True)
        desktop._menubar_height = int(out.strip().splitlines()[-1])
    return desktop._menubar_height


class Shell:
    """One run of the built shell inside a Desktop, with its own home and data directory."""

    def __init__(self, desktop, home=None, node=None, extra_env=None):
        self.desktop = desktop
        self.home = home or tempfile.mkdtemp(prefix="home-", dir=desktop.root)
        self.data = os.path.join(self.home, "data")
        self.config = os.path.join(self.home, "config")
        self.runtime = os.path.join(self.home, "runtime")
        for d in (self.data, self.config, self.runtime):
            os.makedirs(d, mode=0o700, exist_ok=True)
        self.node = node or NODE
        self.extra_env = extra_env or {}
        self.proc = None
        self.others = []

    @property
    def exe(self):
        """The binary this shell runs."""
        return SHELL_BIN

    @property
    def log_path(self):
        return os.path.join(self.data, "logs", "shell.log")

    @property
    def state_path(self):
        return os.path.join(self.config, IDENTIFIER, ".window-state.json")

    def env(self):
        env = {k: v for k, v in self.desktop.client_env().items()
               if not k.startswith(("QV_", "XDG_", "DBUS_", "WEBKIT_")) or k in self.desktop.env}
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config,
            "XDG_DATA_HOME": os.path.join(self.home, "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_RUNTIME_DIR": self.runtime,
            "QV_DATA_DIR": self.data,
            "QV_DEV_ROOT": SOURCE_DIR,
            "QV_NODE": self.node,
            # Shells run outside the development layout would otherwise ask the vendor's update
            # server after a minute: tests reach loopback only. Update tests turn this off.
            "QV_UPDATE_DISABLE": "1",
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        })
        env.update(self.extra_env)
        return env

    def launch(self):
        """Starts a copy of the shell (the first or a later one) and returns its process."""
        out = open(os.path.join(self.home, f"stderr-{len(self.others) + (1 if self.proc else 0)}.txt"), "wb")
        p = subprocess.Popen([self.exe], env=self.env(), stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT, start_new_session=True)
        out.close()
        if self.proc is None:
            self.proc = p
        else:
            self.others.append(p)
        return p

    def start(self, wait_window=True):
        self.launch()
        if wait_window:
            self.window = self.wait_window()
        return self

    def stop(self):
        """TERM (an exit request: the quit sequence stops the gateway), KILL after a grace."""
        for p in self.others:
            _stop(p)
        if self.proc is not None:
            _stop(self.proc, grace=20.0)
        # A gateway that outlived the shell would be a bug, but must not outlive the test.
        for pid in self.gateway_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    # ---- observation ----

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_lines(self):
        return [line.split(" ", 1)[1] if " " in line else line for line in self.log().splitlines()]

    def wait_log(self, text, timeout=20, after=0):
        """Waits for a shell.log line containing `text` (a str) or matching it (a compiled regex),
        among the lines after index `after`; returns (index, line)."""
        def find():
            for i, line in enumerate(self.log_lines()):
                if i < after:
                    continue
                if (text.search(line) if isinstance(text, re.Pattern) else text in line):
                    return (i, line)
            return None
        return wait_for(find, timeout, step=0.05, what=f"shell.log line {text!r}; log:\n{self.log()}")

    def gateway_pids(self):
        # A hostile gateway may leave console.json as a link to /dev/zero: read a regular file only,
        # and only its first 64 KiB.
        path = os.path.join(self.data, "console.json")
        try:
            if not stat.S_ISREG(os.stat(path).st_mode):
                return []
            with open(path, "rb") as f:
                pid = json.loads(f.read(65536)).get("pid")
        except (OSError, ValueError, AttributeError):
            return []
        return [pid] if isinstance(pid, int) and pid_alive(pid) else []

    def wait_window(self, timeout=20):
        return wait_for(lambda: self.desktop.find_window(self.proc.pid), timeout, what="the shell's window")

    def geometry(self, window=None):
        """(x, y, width, height) of the window's client area in root coordinates."""
        return self.desktop.geometry(window or self.window)

    def page_top(self):
        """Where the page begins inside the window's client area (below the menu bar)."""
        return menubar_height(self.desktop)

    def page_geometry(self):
        """(x, y, width, height) of the page (the web view) in root coordinates."""
        x, y, w, h = self.geometry()
        top = self.page_top()
        return (x, y + top, w, h - top)

    def viewable(self, window=None):
        return self.desktop.viewable(window or self.window)

    def focused(self):
        return self.desktop.focused(self.window)

    def menu_open(self):
        """True when one of the shell's pop-up windows (a context menu) is on screen."""
        out = self.desktop.run(["xwininfo", "-root", "-children"])
        for m in re.finditer(r"^\s+(0x[0-9a-f]+) \"Quorvel\"", out, re.M):
            info = self.desktop.run(["xwininfo", "-id", m.group(1)])
            size = re.search(r"Width:\s+(\d+)", info)
            if ("Override Redirect State: yes" in info and "Map State: IsViewable" in info
                    and size and int(size.group(1)) > 20):
                return True
        return False

    def net_wm_state(self, window=None):
        return self.desktop.run(["xprop", "-id", str(window or self.window), "_NET_WM_STATE"])

    def fullscreen(self):
        return self.desktop.is_fullscreen(self.window)

    def stderr_texts(self):
        """What each copy of the shell started here wrote to its standard streams, oldest first."""
        out = []
        for i in range(1 + len(self.others)):
            try:
                with open(os.path.join(self.home, f"stderr-{i}.txt"), encoding="utf-8", errors="replace") as f:
                    out.append(f.read())
            except FileNotFoundError:
                pass
        return out

    def web_processes(self):
        """The web content processes this shell started (its WebKit children)."""
        return web_processes_of(self.proc.pid)

    def processes(self):
        """Running copies of the shell that use this shell's data directory."""
        mine = []
        for pid in shell_processes():
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    env = f.read().split(b"\0")
            except OSError:
                continue
            if ("QV_DATA_DIR=" + self.data).encode() in env:
                mine.append(pid)
        return mine

    def _call_app(self, method, *args):
        path = "/" + IDENTIFIER.replace(".", "/")
        self.desktop.run(["gdbus", "call", "--session", "--dest", IDENTIFIER, "--object-path", path,
                          "--method", method, *args], check=True)

    def activate(self):
        """The desktop's activation of the running application (a launcher click)."""
        self._call_app("org.freedesktop.Application.Activate", "{}")

    def activate_action(self, name):
        """One of the application's actions (a menu entry's "menu-<id>"), activated over the
        session bus as the menu bar does."""
        self._call_app("org.gtk.Actions.Activate", name, "[]", "{}")


def proc_stat(pid):
    """The fields of /proc/<pid>/stat after the command name (state, ppid, pgrp, ...), or None
    when the process is gone. The name may itself hold ") ", so the split is at the last one."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def web_processes_of(parent):
    """Process ids of the web content processes whose parent is `parent`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = proc_stat(int(entry))
        try:
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if stat and int(stat[1]) == parent and comm.startswith("WebKitWebProces"):
            found.append(int(entry))
    return found


def pid_alive(pid):
    fields = proc_stat(pid)
    return fields is not None and fields[0] != "Z"


GUARDIAN_NAME = "quorvel-guard"


def shell_processes(exe=SHELL_BIN):
    """Process ids of running copies of the shell binary (not their guardians)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == exe and pid_alive(int(entry)):
                with open(f"/proc/{entry}/comm") as f:
                    if f.read().strip() != GUARDIAN_NAME:
                        pids.append(int(entry))
        except OSError:
            pass
    return pids


def guardians_of(pid):
    """The guardian processes a running shell started."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = proc_stat(entry)
        try:
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if fields and int(fields[1]) == pid and comm == GUARDIAN_NAME and fields[0] != "Z":
            out.append(int(entry))
    return out


class Installed:
    """Mixed into a Shell class: runs an installed copy's executable (no development layout), its
    dialogs and page loads on standard error (G_MESSAGES_DEBUG)."""

    def __init__(self, desktop, exe, **kw):
        super().__init__(desktop, **kw)
        self.exe_path = exe
        self.extra_env = {"G_MESSAGES_DEBUG": "quorvel", **self.extra_env}

    @property
    def exe(self):
        return self.exe_path

    def env(self):
        env = super().env()
        env.pop("QV_DEV_ROOT", None)
        env.pop("QV_NODE", None)
        return env


class ShellTestCase(unittest.TestCase):
    """A desktop per test class, a shell (or several) per test; all cleaned up."""

    dbus = True

    @classmethod
    def on_this_desktop(cls, name):
        return DESKTOP_KIND == "x11" or getattr(getattr(cls, name), "on_wayland", False) or \
            getattr(cls, "on_wayland", False)

    @classmethod
    def setUpClass(cls):
        if not os.access(SHELL_BIN, os.X_OK):
            raise unittest.SkipTest(f"shell not built: {SHELL_BIN}")
        names = [n for n in unittest.TestLoader().getTestCaseNames(cls)]
        if not any(cls.on_this_desktop(n) for n in names):
            raise unittest.SkipTest(f"no test of {cls.__name__} runs on {DESKTOP_KIND}")
        cls.desktop = make_desktop(dbus=cls.dbus).start()

    def setUp(self):
        if not self.on_this_desktop(self._testMethodName):
            self.skipTest("X11 only")
        super().setUp()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.stop()

    def new_shell(self, **kw):
        s = Shell(self.desktop, **kw)
        self.addCleanup(s.stop)
        return s

    def fake_shell(self, console="console.html", home=None, **env):
        """A shell whose gateway is the fake one serving `console`; returns (shell, report sink)."""
        sink = ReportSink()
        self.addCleanup(sink.close)
        extra = {"QV_E2E_CONSOLE": console, "QV_E2E_SINK": sink.url}
        extra.update(env)
        return self.new_shell(node=FAKE_GATEWAY, extra_env=extra, home=home), sink



class ReportSink:
    """Collects what test pages report (pages/report.js) on a loopback port of the test process,
    so reports survive the fake gateway's end."""

    def __init__(self):
        sink = self
        self.reports = []
        self.lock = threading.Lock()

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n).decode("utf-8", "replace")
                try:
                    entry = json.loads(body)
                except ValueError:
                    entry = {"kind": "unreadable", "body": body}
                with sink.lock:
                    sink.reports.append(entry)
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def of(self, kind):
        with self.lock:
            return [r for r in self.reports if r.get("kind") == kind]

    def wait(self, kind, timeout=20, count=1):
        return wait_for(lambda: (lambda r: r if len(r) >= count else None)(self.of(kind)), timeout,
                        what=f"{count} report(s) of kind {kind!r}; have {self.reports}")
