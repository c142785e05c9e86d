#!/usr/bin/python3
"""The shell beside what a user would do without it: launch, first window, hand-over, memory and
idle CPU, measured side by side under one private desktop (Xvfb, openbox, a private session bus).

Three routes, each launch from a fresh home that is removed afterwards. Every round runs each route
once, and the order turns between rounds (round i starts at route i mod n: shell, manual, bare;
manual, bare, shell; ...), so no route always runs first after the previous one's teardown:

  shell   the built shell on the demo gateway, development layout (so no Docker wizard)
  manual  what a user does by hand: the demo gateway started with the pinned Node and the shell's
          own command line, and at the same moment `chromium --app=<loader page>
          --user-data-dir=<fresh folder> --no-first-run --no-default-browser-check`, with
          --no-sandbox when the benchmark runs as root (Chromium refuses its sandbox there).
          Debian's chromium wrapper adds --disable-background-networking, which keeps Chromium's
          own traffic away. The gateway picks its port and token at start, so the browser opens a
          small local loader page (a file in the launch's home) that reloads itself every 50 ms;
          once console.json names the gateway (polled every 10 ms) the benchmark rewrites the
          loader into a `location.replace` to the console address with the token. It stands for a
          user who retries at once and has the token at hand: the best the manual route can do.
  bare    the same with build/bench/bare_window (one GtkWindow holding one WebKitWebView, the
          shell's WebKit rendering setting) instead of Chromium

Every gateway has the access log preloaded (tests/e2e/fakes/access_log.mjs: one line per answered
request, wall-clock ms, whether it came with a User-Agent (a browser: the console page), with the
token, and the X-QV-Client the shell's own pollers send). "Launch" is the moment the shell, or the
gateway and the window together, are started. Per launch:

  console running    launch -> the page's first authenticated GET /api/overview answered 200 (the
                     same event on every route)
  window shown       launch -> the first time a window of the route's processes is viewable; the
                     same for all three: the root window's _NET_CLIENT_LIST with each client's
                     _NET_WM_PID and map state, read over Xlib every 10 ms
  splash loaded      shell only: launch -> the splash page's "load finished" on the shell's debug
                     output (G_MESSAGES_DEBUG=quorvel), seen by the same 10 ms polling
  gateway started    launch -> the gateway process's start (the log's first line: Node's time origin)
  gateway listening  launch -> the gateway's listening socket (the access log's "listening" line),
                     whoever asks it first
  hand-over          gateway listening -> the window's first request for the console page (the
                     shell's readiness probe and splash hand-over; the manual route's loader)
  PSS, RSS, USS      2 s after the console ran, summed from smaps_rollup (USS = Private_Clean +
                     Private_Dirty), for the window side (the shell with its WebKit processes and
                     its guardian; Chromium's whole tree; the bare window with its WebKit
                     processes), the gateway (on every route), and both together. PSS and USS share
                     pages out among the processes that map them, so other WebKit programs running
                     meanwhile lower both; RSS counts shared pages in full in every process, so
                     the sum over a tree is above what it holds
  idle CPU           utime + stime over --idle seconds with the console shown, of the window side
                     and of the gateway, in the first --idle-rounds rounds only
  overview/min       in those idle spans, GET /api/overview per minute by source: the console page
                     (a browser), the shell's hub (X-QV-Client: desktop) and the shell's other
                     checks (with the token, neither of those). On the shell route both the page
                     and the hub ask the gateway for the overview; the browser routes have no hub.
                     Beside them, every request of the page (any path) per minute

A warm-up launch of each route comes first and is not counted (it fills the file cache). Each
launch ends with SIGTERM: the shell stops its own gateway; Chromium or the bare window go first,
then the gateway. Whatever was started and is still alive after that is reported and killed.
The table gives each route's median [min-max], and for shell/manual and shell/bare both the ratio
of the medians and the median of the per-round ratios. Goals are printed beside the figures;
nothing is asserted.

    /usr/bin/python3 bench/compare_bench.py [--rounds 9] [--routes shell,manual,bare]
        [--idle 30] [--idle-rounds 3] [--build DIR] [--install-chromium] [--no-build]

It runs scripts/bootstrap and scripts/build first (into --build), so from a fresh clone one command
does all: `bench/compare_bench.py --install-chromium`. --no-build measures the folder as it is.

Chromium is not part of scripts/bootstrap: without it the manual route is skipped, unless
--install-chromium installs Debian's package (apt-get, through sudo when not root).
"""

import argparse
import collections
import ctypes
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402
from harness import Desktop, proc_stat, wait_for  # noqa: E402
from launch_bench import console_fetch  # noqa: E402
from launch_support import NODE_WITH_ACCESS_LOG, LaunchShell  # noqa: E402
from startup_bench import descendants, smaps_rollup  # noqa: E402

ROUTES = ("shell", "manual", "bare")
POLL = 0.01     # seconds between looks at the screen, the access log and the shell's output
SETTLE = 2.0    # seconds with the console shown before memory is read
LIMIT = 60      # seconds a launch may take to show its console
BANDS = (500, 1000, 2000)  # ms: launch -> console running is sorted into bands at these edges
LOADER_RELOAD_MS = 50  # the manual route's loader page looks again this often
TICK_MS = 1000 / os.sysconf("SC_CLK_TCK")
MIB = 1024      # smaps_rollup counts kB

# Figure, unit, format; the ones a route does not have are left out of its launches.
SOURCES = ("page", "hub", "shell")  # who asks for /api/overview (overview_source)
FIGURES = ([("console running", "ms", "{:.0f}"), ("window shown", "ms", "{:.0f}"),
            ("splash loaded", "ms", "{:.0f}"), ("gateway started", "ms", "{:.0f}"),
            ("gateway listening", "ms", "{:.0f}"), ("hand-over", "ms", "{:.0f}")]
           + [(f"{side} {kind}", "MiB", "{:.1f}") for kind in ("PSS", "RSS", "USS")
              for side in ("window", "gateway", "total")]
           + [("window idle CPU", "ms", "{:.0f}"), ("gateway idle CPU", "ms", "{:.0f}")]
           + [(f"overview/min {s}", "/min", "{:.1f}") for s in SOURCES]
           + [("requests/min page", "/min", "{:.1f}")])


def now_ms():
    return time.time() * 1000  # wall clock, as the access log writes it


def gateway_args(data):
    """The shell's command line for its gateway (policy::gateway_args), after the Node path."""
    script = os.path.join(harness.SOURCE_DIR, "apps", "gateway", "bin", "qv.ts")
    return ["--experimental-strip-types", "--disable-warning=ExperimentalWarning", script, "serve",
            "--port", "0", "--data", data, "--backend", "auto", "--exit-on-stdin-close",
            "--allow-unconfigured", "--stage-sandbox", os.path.join(data, "runtime", "sandbox")]


# ---- processes ----

def proc_table():
    """{pid: fields of /proc/<pid>/stat after the name} of every live process."""
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = proc_stat(entry)
            if fields and fields[0] != "Z":
                table[int(entry)] = fields
    return table


def tree(pid, table=None):
    """`pid`, the processes of its session (it was started as a session leader) and its
    descendants (which a sandbox may have put in a session of their own)."""
    table = table if table is not None else proc_table()
    members = {p for p, f in table.items() if int(f[3]) == pid}
    members.update(descendants(pid))
    return {p for p in members | {pid} if p in table}


def memory(pids):
    """PSS, RSS and USS in MiB, summed over `pids`."""
    total = {"PSS": 0, "RSS": 0, "USS": 0}
    for pid in pids:
        m = smaps_rollup(pid)
        total["PSS"] += m.get("Pss", 0)
        total["RSS"] += m.get("Rss", 0)
        total["USS"] += m.get("Private_Clean", 0) + m.get("Private_Dirty", 0)
    return {k: v / MIB for k, v in total.items()}


def side_memory(window, gateway):
    """{"window PSS": .., "gateway PSS": .., "total PSS": .., and the same for RSS and USS}."""
    w, g = memory(window), memory(gateway)
    out = {}
    for kind in ("PSS", "RSS", "USS"):
        out[f"window {kind}"], out[f"gateway {kind}"], out[f"total {kind}"] = w[kind], g[kind], w[kind] + g[kind]
    return out


def cpu_ticks(pids):
    """{pid: utime + stime in clock ticks}."""
    out = {}
    for pid in pids:
        fields = proc_stat(pid)
        if fields:
            out[pid] = int(fields[11]) + int(fields[12])
    return out


def cpu_ms(before, after):
    """CPU time in ms between two cpu_ticks readings (processes that started meanwhile count from 0)."""
    return sum(v - before.get(p, 0) for p, v in after.items()) * TICK_MS


def overview_source(e):
    """Who sent an access-log entry: the console page (a browser sends a User-Agent), the shell's
    hub (it names itself), the shell's other requests with the token, or None (probes)."""
    if e.get("browser"):
        return "page"
    if e.get("client") == "desktop":
        return "hub"
    return "shell" if e.get("auth") else None


def overview_counts(entries, t0, t1):
    """{source: GET /api/overview answered within [t0, t1] (wall-clock ms)}."""
    counts = collections.Counter(overview_source(e) for e in entries
                                 if e.get("ev") == "request" and e.get("path") == "/api/overview" and t0 <= e["t"] <= t1)
    return {s: counts.get(s, 0) for s in SOURCES}


def end_leftovers(pids, what):
    """Waits a little for `pids` to end, then reports and kills the ones still there."""
    alive = lambda: [p for p in pids if harness.pid_alive(p)]
    try:
        wait_for(lambda: not alive(), 10, step=0.1)
    except AssertionError:
        left = alive()
        print(f"  left behind by {what}: " + ", ".join(f"{p} ({comm(p)})" for p in left), flush=True)
        for p in left:
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


# ---- the screen ----

class _WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_IS_VIEWABLE = 2


class Screen:
    """Which processes have a window on screen: the clients the window manager lists on the root
    window (_NET_CLIENT_LIST) that are viewable, by their _NET_WM_PID. One Xlib connection for
    the whole run, so a look costs a few round trips and no process start."""

    def __init__(self, display):
        x = self.x = ctypes.CDLL("libX11.so.6")
        vp, ul, pul = ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong)
        x.XOpenDisplay.restype = vp
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ul
        x.XDefaultRootWindow.argtypes = [vp]
        x.XInternAtom.restype = ul
        x.XInternAtom.argtypes = [vp, ctypes.c_char_p, ctypes.c_int]
        x.XGetWindowProperty.argtypes = [vp, ul, ul, ctypes.c_long, ctypes.c_long, ctypes.c_int, ul, pul,
                                         ctypes.POINTER(ctypes.c_int), pul, pul, ctypes.POINTER(vp)]
        x.XGetWindowAttributes.argtypes = [vp, ul, ctypes.POINTER(_WindowAttributes)]
        x.XFree.argtypes = [vp]
        x.XCloseDisplay.argtypes = [vp]
        x.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
        x.XSetErrorHandler.restype = vp
        # A window can go between listing it and asking about it; Xlib's default would exit.
        self._ignore = _ERROR_HANDLER(lambda dpy, event: 0)
        x.XSetErrorHandler(self._ignore)
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")
        self.root = x.XDefaultRootWindow(self.dpy)
        self.client_list = x.XInternAtom(self.dpy, b"_NET_CLIENT_LIST", 0)
        self.wm_pid = x.XInternAtom(self.dpy, b"_NET_WM_PID", 0)

    def close(self):
        self.x.XCloseDisplay(self.dpy)

    def _longs(self, window, atom):
        kind, fmt, count, after, data = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        status = self.x.XGetWindowProperty(self.dpy, window, atom, 0, 4096, 0, 0, ctypes.byref(kind), ctypes.byref(fmt),
                                           ctypes.byref(count), ctypes.byref(after), ctypes.byref(data))
        if status != 0 or not data.value:
            return []
        try:
            return list((ctypes.c_ulong * count.value).from_address(data.value)) if fmt.value == 32 else []
        finally:
            self.x.XFree(data)

    def shown_pids(self):
        pids = set()
        for window in self._longs(self.root, self.client_list):
            attrs = _WindowAttributes()
            if self.x.XGetWindowAttributes(self.dpy, window, ctypes.byref(attrs)) and attrs.map_state == _IS_VIEWABLE:
                pids.update(self._longs(window, self.wm_pid))
        return pids

    def shows(self, session):
        """Whether a process of `session` has a window on screen."""
        for pid in self.shown_pids():
            fields = proc_stat(pid)
            if fields and int(fields[3]) == session:
                return True
        return False


# ---- the routes ----

class ShellRoute:
    """The shell, which starts its gateway and hands its console over itself."""

    name = "shell"

    def __init__(self, desktop, bench, extra_env=None):
        self.home = LaunchShell(desktop, extra_env={"G_MESSAGES_DEBUG": "quorvel", **(extra_env or {})})
        self.session = None

    def start(self):
        self.launched = now_ms()
        self.home.launch()  # its output goes to stderr-0.txt in its home
        self.session = self.home.proc.pid

    def splash_loaded(self):
        try:
            with open(os.path.join(self.home.home, "stderr-0.txt"), "rb") as f:
                return b"load finished qvapp://" in f.read()
        except FileNotFoundError:
            return False

    def poll(self):
        pass  # the shell hands its console over itself

    def _gateway_groups(self, table):
        gateways = set(self.home.started_gateways()) | set(self.home.gateway_pids())
        return {int(table[p][2]) for p in gateways if p in table}

    def window_side(self):
        table = proc_table()
        groups = self._gateway_groups(table)
        return {p for p in tree(self.session, table) if int(table[p][2]) not in groups}

    def gateway_side(self):
        table = proc_table()
        groups = self._gateway_groups(table)
        return {p for p, f in table.items() if int(f[2]) in groups}

    def started(self):
        return tree(self.session) if self.session else set()

    def stop(self):
        proc = self.home.proc
        if proc is None or proc.poll() is not None:
            return
        proc.send_signal(signal.SIGTERM)  # the quit sequence stops the gateway
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            print("  the shell did not end within 30 s of SIGTERM", flush=True)
            self.home.stop()


class BrowserRoute:
    """The demo gateway and a window started together by hand; the window waits on a loader page
    until the gateway names its address."""

    splash_loaded = None

    def __init__(self, desktop, bench):
        # A home as the shell's (data folder, environment, access log), without the shell.
        self.home = LaunchShell(desktop)
        self.bench = bench
        self.gateway = self.window = self.session = None
        self.loader = os.path.join(self.home.home, "loader.html")
        self.url = None

    def env(self):
        return {k: v for k, v in self.home.env().items() if not k.startswith("QV_")}

    def write_loader(self, script):
        tmp = self.loader + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"<!doctype html><meta charset=\"utf-8\"><title>loading</title><script>{script}</script>\n")
        os.replace(tmp, self.loader)  # a reload never sees half a page

    def start(self):
        data = self.home.data
        self.write_loader(f"setTimeout(() => location.reload(), {LOADER_RELOAD_MS});")
        log = open(os.path.join(data, "gateway.out"), "wb")
        out = open(os.path.join(self.home.home, "window.out"), "wb")
        self.launched = now_ms()
        self.gateway = subprocess.Popen([NODE_WITH_ACCESS_LOG, *gateway_args(data)], cwd=data,
                                        env=dict(self.env(), QV_E2E_REAL_NODE=harness.NODE),
                                        stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        self.window = subprocess.Popen(self.argv("file://" + self.loader), env=self.env(), stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        out.close()
        self.session = self.window.pid

    def poll(self):
        """Once console.json names the gateway, points the loader at the console address."""
        if self.url is not None:
            return
        port = self.named_port()
        if port is None:
            return
        try:
            with open(os.path.join(self.home.data, "token")) as f:
                token = f.read().strip()  # written before console.json
        except OSError:
            return
        # The address the shell builds (policy::console_target_url, lock off).
        self.url = f"http://127.0.0.1:{port}/#token={token}"
        self.write_loader(f"location.replace({json.dumps(self.url)});")

    def named_port(self):
        try:
            with open(os.path.join(self.home.data, "console.json")) as f:
                c = json.load(f)
        except (OSError, ValueError):
            return None
        return c.get("port") if c.get("pid") == self.gateway.pid else None

    def window_side(self):
        return tree(self.session)

    def gateway_side(self):
        return tree(self.gateway.pid)

    def started(self):
        table = proc_table()
        return set().union(*(tree(p.pid, table) for p in (self.window, self.gateway) if p is not None))

    def stop(self):
        for proc in (self.window, self.gateway):
            if proc is None or proc.poll() is not None:
                continue
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(15)
            except subprocess.TimeoutExpired:
                print(f"  pid {proc.pid} did not end within 15 s of SIGTERM", flush=True)
                harness._stop(proc, grace=1)
        if self.gateway is not None:
            self.gateway.stdin.close()


class ManualRoute(BrowserRoute):
    name = "manual"

    def argv(self, url):
        argv = [self.bench.chromium, f"--app={url}", "--user-data-dir=" + os.path.join(self.home.home, "chromium"),
                "--no-first-run", "--no-default-browser-check"]
        if os.geteuid() == 0:
            argv.append("--no-sandbox")  # Chromium will not start as root with its sandbox
        return argv


class BareRoute(BrowserRoute):
    name = "bare"

    def argv(self, url):
        return [self.bench.bare_window, url]


# ---- one launch ----

def launch(route, screen):
    """Starts the route and watches it until its console runs and its window is shown. Returns the
    launch figures; the route keeps running."""
    seen = {}
    route.start()
    deadline = time.monotonic() + LIMIT
    while True:
        route.poll()
        t = now_ms()
        if "window" not in seen and screen.shows(route.session):
            seen["window"] = t
        if route.splash_loaded and "splash" not in seen and route.splash_loaded():
            seen["splash"] = t
        if "console" not in seen and console_fetch(route.home.access_log()):
            seen["console"] = t
        if "window" in seen and "console" in seen and ("splash" in seen or not route.splash_loaded):
            break
        if time.monotonic() > deadline:
            raise RuntimeError(f"no console within {LIMIT} s; seen: {sorted(seen)}")
        time.sleep(POLL)
    entries = route.home.access_log()
    listening = next(e["t"] for e in entries if e["ev"] == "listening")
    page = next(e["t"] for e in entries if e["ev"] == "request" and e.get("browser") and e["path"] == "/")
    figures = {"console running": console_fetch(entries) - route.launched,
               "window shown": seen["window"] - route.launched}
    if "splash" in seen:
        figures["splash loaded"] = seen["splash"] - route.launched
    figures["gateway started"] = next(e["t"] for e in entries if e["ev"] == "start") - route.launched
    figures["gateway listening"] = listening - route.launched
    figures["hand-over"] = page - listening
    return figures


def idle_figures(route, seconds):
    """CPU of the window side and of the gateway over `seconds`, and the overview requests per
    minute by source in that span."""
    window, gateway = route.window_side(), route.gateway_side()
    before_w, before_g, t0 = cpu_ticks(window), cpu_ticks(gateway), now_ms()
    time.sleep(seconds)
    after_w, after_g, t1 = cpu_ticks(route.window_side()), cpu_ticks(route.gateway_side()), now_ms()
    figures = {"window idle CPU": cpu_ms(before_w, after_w), "gateway idle CPU": cpu_ms(before_g, after_g),
               "idle span": t1 - t0}
    entries = route.home.access_log()
    counts = overview_counts(entries, t0, t1)
    figures.update({f"overview/min {s}": n * 60000 / (t1 - t0) for s, n in counts.items()})
    page = [e for e in entries if e.get("ev") == "request" and e.get("browser") and t0 <= e["t"] <= t1]
    figures["requests/min page"] = len(page) * 60000 / (t1 - t0)
    return figures


def finish(route):
    """Ends the route and whatever it started, and removes its home."""
    started = route.started()
    route.stop()
    end_leftovers(started, route.name)
    shutil.rmtree(route.home.home, ignore_errors=True)


def measure(route, screen, idle):
    """Starts the route, watches it until its console runs, reads memory (and idle CPU over `idle`
    seconds when not 0), and ends it. Returns the figures."""
    try:
        figures = launch(route, screen)
        time.sleep(SETTLE)
        figures.update(side_memory(route.window_side(), route.gateway_side()))
        if idle:
            figures.update(idle_figures(route, idle))
        return figures
    finally:
        finish(route)


# ---- the report ----

def line(figures):
    return ", ".join(f"{name} {fmt.format(figures[name])} {unit}" for name, unit, fmt in FIGURES if name in figures)


def ratio_median(results, a, b, name):
    """Median over the rounds of a's figure / b's figure in the same round, or None."""
    ratios = [ra[name] / rb[name] for ra, rb in zip(results.get(a, []), results.get(b, []))
              if ra and rb and name in ra and name in rb and rb[name] > 0]
    return statistics.median(ratios) if ratios else None


def values(results, route, name):
    return [r[name] for r in results.get(route, []) if r and name in r]


def median_of(results, route, name):
    v = values(results, route, name)
    return statistics.median(v) if v else None


def ratio_cell(a, b):
    return f"{a / b:.2f}" if a is not None and b else "-"


def report(results, routes, rounds):
    print(f"\n{rounds} rounds; median [min-max] per route; per pair the ratio of the medians, then the median"
          " of the per-round ratios")
    head = f"{'':28}" + "".join(f"{r:>24}" for r in routes)
    pairs = [(a, b) for a, b in (("shell", "manual"), ("shell", "bare")) if a in routes and b in routes]
    head += "".join(f"{a + '/' + b:>18}" for a, b in pairs)
    print(head)
    for name, unit, fmt in FIGURES:
        if not any(values(results, r, name) for r in routes):
            continue
        row = f"{name + ' (' + unit + ')':28}"
        for r in routes:
            v = values(results, r, name)
            cell = (fmt.format(statistics.median(v)) + f" [{fmt.format(min(v))}-{fmt.format(max(v))}]") if v else "-"
            row += f"{cell:>24}"
        for a, b in pairs:
            q = ratio_median(results, a, b, name)
            cell = ratio_cell(median_of(results, a, name), median_of(results, b, name)) + " / " + \
                (f"{q:.2f}" if q is not None else "-")
            row += f"{cell:>18}"
        print(row)
    if any(values(results, r, "overview/min page") for r in routes):
        print("GET /api/overview comes from two places on the shell route: the console page (a browser) and the"
              " shell's own hub (X-QV-Client: desktop), beside its one-off checks (shell); the browser routes"
              " have the page only. Counted from the access log over the idle spans.")

    edges = [f"<{BANDS[0]}"] + [f"{lo}-{hi}" for lo, hi in zip(BANDS, BANDS[1:])] + [f">={BANDS[-1]}"]
    print("\nlaunch -> console running, launches per band (ms)")
    print(f"{'':10}" + "".join(f"{e:>12}" for e in edges))
    for r in routes:
        counts = [0] * len(edges)
        for v in values(results, r, "console running"):
            counts[sum(v >= edge for edge in BANDS)] += 1
        print(f"{r:10}" + "".join(f"{c:12}" for c in counts))

    print("\ngoals (printed, not checked)               measured      goal")

    def med(route, name):
        v = values(results, route, name)
        return statistics.median(v) if v else None

    def share(a, b):
        return a / b if a is not None and b else None

    shell_console = values(results, "shell", "console running")
    goals = [
        ("console running, shell / manual median", share(med("shell", "console running"), med("manual", "console running")), "<= 0.60"),
        ("slowest shell launch / manual median", share(max(shell_console) if shell_console else None,
                                                       med("manual", "console running")), "<= 1.00"),
        ("hand-over median, shell (ms)", med("shell", "hand-over"), "<= 150"),
        ("PSS with gateway, shell / manual median", share(med("shell", "total PSS"), med("manual", "total PSS")), "<= 0.55"),
        ("window idle CPU, shell / manual median", share(med("shell", "window idle CPU"), med("manual", "window idle CPU")),
         "<= 0.50"),
    ]
    for label, value, goal in goals:
        shown = "-" if value is None else (f"{value:.0f}" if label.endswith("(ms)") else f"{value:.2f}")
        print(f"{label:42}{shown:>10}{goal:>10}")


# ---- set-up ----

def find_chromium(install):
    path = shutil.which("chromium")
    if path or not install:
        return path
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    apt = sudo + ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get"]
    print("installing Debian's chromium package", flush=True)
    subprocess.run(apt + ["update", "-qq"], check=False)
    subprocess.run(apt + ["install", "-y", "-qq", "chromium"], check=False)
    return shutil.which("chromium")


def add_tree_options(ap):
    """--build, --install-chromium and --no-build, shared with the other desktop benchmarks."""
    ap.add_argument("--build", default=harness.BUILD_DIR, help="the build folder (default: $QV_BUILD_DIR or build/)")
    ap.add_argument("--install-chromium", action="store_true", help="install Debian's chromium if it is missing")
    ap.add_argument("--no-build", action="store_true",
                    help="measure the build folder as it is (default: scripts/bootstrap and scripts/build first)")


def prepare(args, routes):
    """Brings the tree up (unless --no-build), points the harness at the built shell and returns
    what the routes need (chromium: None when missing)."""
    if not args.no_build:
        # One command from a fresh clone: what is missing is installed and the build brought up to date.
        root = os.path.join(HERE, "..")
        env = dict(os.environ, QV_BUILD_DIR=os.path.abspath(args.build))
        for step in ("bootstrap", "build"):
            subprocess.run([os.path.join(root, "scripts", step)], env=env, check=True)
    harness.SHELL_BIN = os.path.join(os.path.abspath(args.build), "quorvel")
    if not os.access(harness.NODE, os.X_OK):
        sys.exit(f"the pinned Node is missing ({harness.NODE}): run scripts/bootstrap")
    if "shell" in routes and not os.access(harness.SHELL_BIN, os.X_OK):
        sys.exit(f"shell not built: {harness.SHELL_BIN} (scripts/build)")

    class Bench:
        chromium = find_chromium(args.install_chromium) if "manual" in routes else None
        bare_window = os.path.join(os.path.abspath(args.build), "bench", "bare_window")
    return Bench


def turn(routes, i):
    """Round i's order: the routes starting at route i mod n, so each runs first as often."""
    k = i % len(routes)
    return routes[k:] + routes[:k]


def main():
    ap = argparse.ArgumentParser(description="The shell beside Chromium's app mode and a bare WebKitGTK window.")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--routes", default=",".join(ROUTES), help="comma-separated, of: " + ", ".join(ROUTES))
    ap.add_argument("--idle", type=float, default=30, help="seconds of idle CPU measured per launch")
    ap.add_argument("--idle-rounds", type=int, default=3, help="rounds in which idle CPU is measured")
    add_tree_options(ap)
    args = ap.parse_args()
    routes = [r.strip() for r in args.routes.split(",") if r.strip()]
    unknown = [r for r in routes if r not in ROUTES]
    if unknown:
        sys.exit(f"unknown route(s): {', '.join(unknown)}; choose from {', '.join(ROUTES)}")
    Bench = prepare(args, routes)
    if "manual" in routes and not Bench.chromium:
        print("chromium is not installed: the manual route is skipped (--install-chromium installs it)")
        routes.remove("manual")
    if "bare" in routes and not os.access(Bench.bare_window, os.X_OK):
        print(f"{Bench.bare_window} is not built: the bare route is skipped (scripts/build builds it)")
        routes.remove("bare")
    if not routes:
        sys.exit("no route left to measure")

    kinds = {"shell": ShellRoute, "manual": ManualRoute, "bare": BareRoute}
    results = {r: [] for r in routes}
    desktop = Desktop().start()
    screen = Screen(desktop.env["DISPLAY"])
    try:
        for r in routes:
            try:
                measure(kinds[r](desktop, Bench), screen, 0)
                print(f"warm-up {r:7} done (not counted)", flush=True)
            except (AssertionError, RuntimeError, StopIteration) as e:
                print(f"warm-up {r:7} failed: {e}", flush=True)
        for i in range(args.rounds):
            idle = args.idle if i < args.idle_rounds else 0
            for r in turn(routes, i):
                try:
                    figures = measure(kinds[r](desktop, Bench), screen, idle)
                    print(f"round {i + 1:2} {r:7} {line(figures)}", flush=True)
                except (AssertionError, RuntimeError, StopIteration) as e:
                    figures = None
                    print(f"round {i + 1:2} {r:7} failed: {e}", flush=True)
                results[r].append(figures)
    finally:
        screen.close()
        desktop.stop()
    report(results, routes, args.rounds)


if __name__ == "__main__":
    main()
