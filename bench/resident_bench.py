#!/usr/bin/python3
"""What staying resident costs: the shell shown, hidden and hibernated, side by side in one run,
beside the manual route (Chromium's app window) where it has a state to compare; under the same
private desktop as bench/compare_bench.py (Xvfb, openbox, a private session bus), whose helpers it
uses.

Each round runs three sessions, in an order that turns between rounds, each from a fresh home that
is removed afterwards:

  warm        the shell with hibernation off (QV_HIBERNATE_AFTER_SECS=0): cold launch; shown for
              --idle seconds; its window closed (_NET_CLOSE_WINDOW, what the close button does:
              the shell hides it) and left hidden for --idle seconds; then re-shown
  hibernated  the shell with QV_HIBERNATE_AFTER_SECS=--hibernate-after: cold launch; its window
              closed; once it hibernates, left so for --idle seconds; then re-shown (woken)
  manual      the demo gateway and `chromium --app` started together (compare_bench's manual
              route): cold launch, shown for --idle seconds. It has no hidden state

Hibernation is seen by the shell's log line (prefix "窗口:休眠" in <data>/logs/shell.log) or by
its WebKitWebProcess being gone, within --hibernate-after + 30 s of the hide; otherwise the round's
hibernated figures are "not reached". A re-show is what a user does: a second launch of the shell
(a launcher click), which hands over to the running one and ends. Figures:

  cold launch -> console       launch -> the page's first authenticated GET /api/overview (as in
                               compare_bench), shell (both shell sessions) and manual
  page load (running process)  at launch, the console page's request -> its first authenticated
                               overview: the page alone, loaded into a web process already up
  re-show -> window viewable   second launch -> the window viewable again (_NET_CLIENT_LIST and
                               map state over Xlib, every 10 ms)
  re-show -> console painted   the console on screen: warm, it never left, so the window viewable
                               (unless the page loaded again, then its first authenticated overview
                               after it, if later); hibernated, the later of the window viewable and
                               the console's first authenticated overview after the second launch,
                               and beside it the page's load-finished on the shell's debug output
                               (G_MESSAGES_DEBUG=quorvel). The wake's ratio is to the warm re-show's
                               console painted (the warm console load), and beside it to the page
                               load in a running web process
  PSS, RSS, USS                at the end of each state's --idle seconds (compare_bench: smaps_rollup,
                               USS = Private_Clean + Private_Dirty): the window side (the shell, its
                               WebKit processes and its guardian; Chromium's whole tree) and the
                               gateway separately
  CPU                          utime + stime over each state's --idle seconds, window side and gateway
                               separately, as a share of one core
  requests/min                 from the gateway's access log over each state's span: GET
                               /api/overview by the console page and by the shell's hub, and every
                               request of the page

Medians over the rounds; the goals are printed beside the figures; nothing is asserted.

    /usr/bin/python3 bench/resident_bench.py [--rounds 3] [--idle 60] [--hibernate-after 5]
        [--build DIR] [--install-chromium] [--no-build]

Like compare_bench it runs scripts/bootstrap and scripts/build first (into --build) unless
--no-build. Without Chromium the manual column is left empty (--install-chromium installs it).
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

import compare_bench as cb  # also puts tests/e2e on the path
from harness import _stop  # noqa: E402
from launch_bench import console_fetch  # noqa: E402

# The shell's log lines for entering and leaving hibernation (prefixes).
HIBERNATE_LINE = "窗口:休眠"
WAKE_LINE = "窗口:唤醒"
HIBERNATE_GRACE = 30  # seconds past --hibernate-after that hibernation may take before it counts as not reached
RELOAD_GRACE = 1.0    # seconds after a warm re-show in which a fresh console load would be seen
LOADED_GRACE = 2.0    # seconds after a woken console's first overview its load-finished may still take
SECOND_LAUNCH_END = 10  # seconds the second launch has to hand over and end
NOT_REACHED = "not reached"


# ---- the shell ----

class ResidentShell(cb.ShellRoute):
    def __init__(self, desktop, bench, hibernate_after):
        super().__init__(desktop, bench, extra_env={"QV_HIBERNATE_AFTER_SECS": str(hibernate_after)})
        self.desktop = desktop

    def log_lines(self):
        return self.home.log_lines()

    def debug_output(self):
        """What the running shell (not its second launches) printed: its debug lines."""
        try:
            with open(os.path.join(self.home.home, "stderr-0.txt"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def console_loads_finished(self):
        return self.debug_output().count("load finished http")

    def web_processes(self):
        return [p for p in self.window_side() if cb.comm(p).startswith("WebKitWebProces")]


def page_request(entries, after):
    """Time of the page's first request for the console page at or after `after`, or None."""
    return next((e["t"] for e in entries if e.get("ev") == "request" and e.get("browser") and e.get("path") == "/"
                 and e["t"] >= after), None)


def page_load(route):
    """Console page request -> its first authenticated overview, in the launch just done."""
    entries = route.home.access_log()
    page = page_request(entries, 0)
    done = console_fetch(entries)
    return done - page if page is not None and done is not None else None


def hide(route, screen):
    """Closes the shell's window as its close button would and waits until it is off screen."""
    window = cb.wait_for(lambda: route.desktop.find_window(route.session), 10, what="the shell's window")
    route.desktop.request_close(window)
    cb.wait_for(lambda: not screen.shows(route.session), 10, step=cb.POLL, what="the window to hide")
    return cb.now_ms()


def state(route, seconds):
    """One state held for `seconds`: CPU and requests over it, memory at its end."""
    figures = cb.idle_figures(route, seconds)
    span = figures.pop("idle span")
    for side in ("window", "gateway"):
        figures[f"{side} CPU"] = figures.pop(f"{side} idle CPU") / span * 100
    figures.update(cb.side_memory(route.window_side(), route.gateway_side()))
    return figures


def reshow(route, screen, woken):
    """A second launch of the shell, timed to the window viewable and the console painted."""
    loads_before = route.console_loads_finished()
    t0 = cb.now_ms()
    second = route.home.launch()
    seen = {}
    deadline = time.monotonic() + cb.LIMIT
    try:
        while True:
            t = cb.now_ms()
            if "viewable" not in seen and screen.shows(route.session):
                seen["viewable"] = t
            if woken and "loaded" not in seen and route.console_loads_finished() > loads_before:
                seen["loaded"] = t
            entries = route.home.access_log()
            # Only a console loaded after the show counts: the old page's own 5 s refresh does not.
            page = page_request(entries, t0)
            if "painted" not in seen and page is not None and console_fetch([e for e in entries if e["t"] >= page]):
                seen["painted"] = console_fetch([e for e in entries if e["t"] >= page])
            if "viewable" in seen:
                # The load-finished line is a second witness; without debug output it never comes.
                if woken and "painted" in seen and ("loaded" in seen or t - seen["painted"] > LOADED_GRACE * 1000):
                    break
                # A warm page stays loaded: painted once viewable, unless it loads again meanwhile.
                if not woken and t - seen["viewable"] > RELOAD_GRACE * 1000:
                    if page is None:
                        seen.setdefault("painted", seen["viewable"])
                    if "painted" in seen:
                        break
            if time.monotonic() > deadline:
                raise RuntimeError(f"re-show not complete within {cb.LIMIT} s; seen: {sorted(seen)}")
            time.sleep(cb.POLL)
    finally:
        try:
            second.wait(SECOND_LAUNCH_END)
        except subprocess.TimeoutExpired:
            print(f"  the second launch ({second.pid}) did not end within {SECOND_LAUNCH_END} s", flush=True)
            _stop(second, grace=1)
    # A console painted behind a window not yet mapped is not on screen before the window is.
    painted = max(seen["painted"], seen["viewable"])
    figures = {"re-show -> window viewable": seen["viewable"] - t0, "re-show -> console painted": painted - t0}
    if "loaded" in seen:
        figures["re-show -> load finished"] = seen["loaded"] - t0
    return figures


def wait_hibernation(route, webs, hidden_at, hibernate_after):
    """Waits for the shell to hibernate; returns how it was seen and when, or None."""
    deadline = time.monotonic() + hibernate_after + HIBERNATE_GRACE
    while time.monotonic() < deadline:
        if any(line.startswith(HIBERNATE_LINE) for line in route.log_lines()):
            return "log line", cb.now_ms() - hidden_at
        if webs and not route.web_processes():
            return "web process gone", cb.now_ms() - hidden_at
        time.sleep(0.1)
    return None


# ---- the sessions ----

def warm_session(desktop, bench, screen, args):
    route = ResidentShell(desktop, bench, 0)  # never hibernates: hidden stays hidden
    try:
        out = {"cold launch -> console": cb.launch(route, screen)["console running"], "page load": page_load(route)}
        time.sleep(cb.SETTLE)
        out["shown"] = state(route, args.idle)
        hide(route, screen)
        out["hidden"] = state(route, args.idle)
        out["re-show"] = reshow(route, screen, woken=False)
        return out
    finally:
        cb.finish(route)


def hibernated_session(desktop, bench, screen, args):
    route = ResidentShell(desktop, bench, args.hibernate_after)
    try:
        out = {"cold launch -> console": cb.launch(route, screen)["console running"], "page load": page_load(route)}
        time.sleep(cb.SETTLE)
        webs = route.web_processes()
        hidden_at = hide(route, screen)
        seen = wait_hibernation(route, webs, hidden_at, args.hibernate_after) if args.hibernate_after else None
        if seen is None:
            out["not reached"] = (f"no {HIBERNATE_LINE!r} line in shell.log and the web process still running "
                                  f"{args.hibernate_after + HIBERNATE_GRACE} s after the hide")
            return out
        how, after = seen
        out["seen by"] = f"{how}, {after / 1000:.1f} s after the hide"
        time.sleep(cb.SETTLE)
        out["hibernated"] = state(route, args.idle)
        out["web processes while hibernated"] = len(route.web_processes())
        out["re-show"] = reshow(route, screen, woken=True)
        out["wake line"] = any(line.startswith(WAKE_LINE) for line in route.log_lines())
        return out
    finally:
        cb.finish(route)


def manual_session(desktop, bench, screen, args):
    route = cb.ManualRoute(desktop, bench)
    try:
        out = {"cold launch -> console": cb.launch(route, screen)["console running"]}
        time.sleep(cb.SETTLE)
        out["shown"] = state(route, args.idle)
        return out
    finally:
        cb.finish(route)


SESSIONS = {"warm": warm_session, "hibernated": hibernated_session, "manual": manual_session}


# ---- the report ----

STATE_FIGURES = ([(f"{side} {kind}", "MiB", "{:.1f}") for side in ("window", "gateway") for kind in ("PSS", "RSS", "USS")]
                 + [("window CPU", "% core", "{:.3f}"), ("gateway CPU", "% core", "{:.3f}"),
                    ("overview/min page", "/min", "{:.1f}"), ("overview/min hub", "/min", "{:.1f}"),
                    ("requests/min page", "/min", "{:.1f}")])
RESHOW_FIGURES = [("re-show -> window viewable", "ms", "{:.0f}"), ("re-show -> console painted", "ms", "{:.0f}"),
                  ("re-show -> load finished", "ms", "{:.0f}")]
DASH = "—"


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def cell(value, fmt, width, missing=DASH):
    return f"{(missing if value is None else fmt.format(value)):>{width}}"


def quotient(a, b):
    return a / b if a is not None and b else None


def report(runs, args):
    warm, hib, manual = runs["warm"], runs["hibernated"], runs["manual"]
    reached = [r for r in hib if r and "hibernated" in r]

    def fig(rs, part, name):
        return median(r[part].get(name) for r in rs if r and part in r)

    def top(rs, name):
        return median(r.get(name) for r in rs if r)

    print(f"\n{args.rounds} rounds, medians; states held {args.idle:g} s; hibernation after {args.hibernate_after} s hidden")
    if not reached:
        print(f"hibernation: {NOT_REACHED} in any round (no {HIBERNATE_LINE!r} line in shell.log, the web process "
              f"still running {args.hibernate_after + HIBERNATE_GRACE} s after the hide): the hibernated column is empty")

    w = 14
    hib_missing = DASH if reached else NOT_REACHED
    print(f"\n{'re-show (second launch)':34}{'warm':>{w}}{'hibernated':>{w}}{'manual':>{w}}")
    for name, unit, fmt in RESHOW_FIGURES:
        print(f"{name + ' (' + unit + ')':34}" + cell(fig(warm, "re-show", name), fmt, w)
              + cell(fig(reached, "re-show", name), fmt, w, hib_missing) + cell(None, fmt, w))
    page = median([r.get("page load") for r in warm + hib if r])
    print(f"{'page load, running process (ms)':34}" + cell(page, "{:.0f}", w))
    warm_load = fig(warm, "re-show", "re-show -> console painted")
    wake = fig(reached, "re-show", "re-show -> console painted")
    print(f"{'wake / warm console load':34}{'':>{w}}" + cell(quotient(wake, warm_load), "{:.2f}", w, hib_missing))
    print(f"{'wake / page load, running process':34}{'':>{w}}" + cell(quotient(wake, page), "{:.2f}", w, hib_missing))

    print(f"\n{'cold launch -> console (ms)':34}{'shell':>{w}}{'manual':>{w}}{'shell/manual':>{w}}")
    shell_cold = median([r.get("cold launch -> console") for r in warm + hib if r])
    manual_cold = top(manual, "cold launch -> console")
    print(f"{'':34}" + cell(shell_cold, "{:.0f}", w) + cell(manual_cold, "{:.0f}", w)
          + cell(quotient(shell_cold, manual_cold), "{:.2f}", w))

    columns = [("shown", warm, "shown"), ("manual shown", manual, "shown"), ("hidden", warm, "hidden"),
               ("manual hidden", None, None), ("hibernated", reached, "hibernated"), ("manual hib.", None, None)]
    print("\nper state (window side: the shell, its WebKit processes and its guardian; Chromium's tree)")
    print(f"{'':26}" + "".join(f"{c[0]:>{w}}" for c in columns))
    for name, unit, fmt in STATE_FIGURES:
        row = f"{name + ' (' + unit + ')':26}"
        for _, rs, part in columns:
            row += cell(fig(rs, part, name) if rs is not None else None, fmt, w,
                        hib_missing if part == "hibernated" else DASH)
        print(row)
    print(f"CPU is utime + stime over the {args.idle:g} s of each state; memory at its end. The console page and the"
          " shell's hub both ask for /api/overview; the manual route has no hub and no hidden state.")

    shown_pss, shown_uss = fig(warm, "shown", "window PSS"), fig(warm, "shown", "window USS")
    goals = [
        ("hibernated / shown window-side PSS", quotient(fig(reached, "hibernated", "window PSS"), shown_pss), "{:.2f}", "<= 0.50"),
        ("hibernated / shown window-side USS", quotient(fig(reached, "hibernated", "window USS"), shown_uss), "{:.2f}", "<= 0.30"),
        ("hibernated window-side CPU (% core)", fig(reached, "hibernated", "window CPU"), "{:.3f}", "<= 0.05"),
        ("wake / warm re-show, console painted", quotient(wake, warm_load), "{:.2f}", "<= 1.20"),
        ("warm re-show -> viewable (ms)", fig(warm, "re-show", "re-show -> window viewable"), "{:.0f}", "<= 50"),
        ("cold launch -> console, shell/manual", quotient(shell_cold, manual_cold), "{:.2f}", "<= 0.80"),
    ]
    print("\ngoals (printed, not checked)                 measured      goal")
    for label, value, fmt, goal in goals:
        hibernated_goal = label.startswith(("hibernated", "wake"))
        shown = (NOT_REACHED if hibernated_goal and not reached else DASH) if value is None else fmt.format(value)
        print(f"{label:42}{shown:>12}{goal:>10}")


def main():
    ap = argparse.ArgumentParser(description="The resident shell shown, hidden and hibernated, beside Chromium's app mode.")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--idle", type=float, default=60, help="seconds each state is held and measured")

    def hibernate_after(text):
        v = int(text)
        if not 0 <= v <= 86400:
            raise argparse.ArgumentTypeError("from 1 to 86400 seconds, or 0 for never")
        return v
    ap.add_argument("--hibernate-after", type=hibernate_after, default=5,
                    help="QV_HIBERNATE_AFTER_SECS of the hibernated session (0: never)")
    cb.add_tree_options(ap)
    args = ap.parse_args()
    if args.rounds < 1 or args.idle <= 0:
        sys.exit("--rounds and --idle must be positive")
    bench = cb.prepare(args, ["shell", "manual"])
    sessions = list(SESSIONS)
    if not bench.chromium:
        print("chromium is not installed: the manual column stays empty (--install-chromium installs it)")
        sessions.remove("manual")

    runs = {name: [] for name in SESSIONS}
    desktop = cb.Desktop().start()
    screen = cb.Screen(desktop.env["DISPLAY"])
    try:
        # Fills the file cache; not counted. The hibernated session starts as the warm one does.
        for name in (s for s in sessions if s != "hibernated"):
            try:
                SESSIONS[name](desktop, bench, screen, argparse.Namespace(**dict(vars(args), idle=1)))
                print(f"warm-up {name:10} done (not counted)", flush=True)
            except (AssertionError, RuntimeError, StopIteration) as e:
                print(f"warm-up {name:10} failed: {e}", flush=True)
        for i in range(args.rounds):
            for name in cb.turn(sessions, i):
                try:
                    out = SESSIONS[name](desktop, bench, screen, args)
                    print(f"round {i + 1:2} {name:10} {summary(out)}", flush=True)
                except (AssertionError, RuntimeError, StopIteration) as e:
                    out = None
                    print(f"round {i + 1:2} {name:10} failed: {e}", flush=True)
                runs[name].append(out)
    finally:
        screen.close()
        desktop.stop()
    report(runs, args)


def summary(out):
    parts = []
    for key, value in out.items():
        if isinstance(value, dict):
            parts.append(f"{key}: " + ", ".join(f"{k} {v:.3g}" for k, v in value.items()))
        elif isinstance(value, float):
            parts.append(f"{key} {value:.0f} ms")
        elif key == "not reached":
            parts.append(f"hibernation {NOT_REACHED}: {value}")
        else:
            parts.append(f"{key}: {value}")
    return "; ".join(parts)


if __name__ == "__main__":
    main()
