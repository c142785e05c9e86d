#!/usr/bin/python3
"""Launch to console, measured on the real window under a private Xvfb.

Runs the built shell N times (default 10) on one home with the demo gateway, which gets an access
log preloaded (tests/e2e/fakes/access_log.mjs: one line per answered request, wall-clock ms).
Per launch:

  launch -> console loaded   from starting the shell to the console page's own first
                             GET /api/overview with the token: the page's HTML and script have
                             loaded and run with the address the splash page handed over
  first 200 -> console       from the gateway's first 200 (the shell's readiness probe of "/")
                             to that request: the hand-over latency, splash polling included
  first 200 -> console page  ... to the web view's request for the console page: the part spent
                             until the splash page asks for the address and replaces itself
  gateway start -> first 200 the gateway's own start (its process start time) to its first 200,
                             measured in the same launch as the reference
  launch -> gateway start    the shell's own part before the gateway runs

Each launch ends with a quit (SIGTERM) before the next one starts. Asserts nothing.

    QV_BUILD_DIR=build /usr/bin/python3 bench/launch_bench.py [launches]
"""

import os
import signal
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from harness import Desktop, wait_for  # noqa: E402
from launch_support import LaunchShell  # noqa: E402


FIGURES = ["launch -> console loaded", "first 200 -> console", "first 200 -> console page",
           "gateway start -> first 200", "launch -> gateway start"]


def console_fetch(entries):
    """Time of the console page's first overview request with the token, or None."""
    for e in entries:
        if e.get("browser") and e.get("path") == "/api/overview" and e.get("auth") and e.get("status") == 200:
            return e["t"]
    return None


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    desktop = Desktop().start()
    shell = LaunchShell(desktop)
    figures = []
    print("per launch, ms: " + ", ".join(FIGURES))
    try:
        for i in range(runs):
            figures.append(measure(shell))
            print(f"launch {i + 1:2}: " + ", ".join(f"{v:.0f}" for v in figures[-1].values()) + " ms",
                  flush=True)
    finally:
        shell.stop()
        desktop.stop()

    print(f"\n{runs} launches, one home (the first one creates the data directory), demo gateway:")
    print(f"{'':30}{'median':>10}{'min':>10}{'max':>10}")
    for key in figures[0]:
        values = [f[key] for f in figures]
        print(f"{key:30}{statistics.median(values):10.1f}{min(values):10.1f}{max(values):10.1f}")
    handover = statistics.median(f["first 200 -> console"] for f in figures)
    own = statistics.median(f["gateway start -> first 200"] for f in figures)
    print(f"\nhand-over latency / gateway's own start: {handover / own:.2f}")


def measure(shell):
    before = len(shell.access_log())
    started = time.time() * 1000
    shell.start(wait_window=False)  # no window polling while we measure
    wait_for(lambda: console_fetch(shell.access_log()[before:]), 60, step=0.02,
             what="the console's own overview request")
    entries = shell.access_log()[before:]
    shell.proc.send_signal(signal.SIGTERM)
    shell.proc.wait(30)
    shell.proc = None
    start = next(e["t"] for e in entries if e["ev"] == "start")
    first_200 = next(e["t"] for e in entries if e["ev"] == "request" and e["status"] == 200)
    loaded = console_fetch(entries)
    page = next(e["t"] for e in entries if e["ev"] == "request" and e.get("browser") and e["path"] == "/")
    return dict(zip(FIGURES, (loaded - started, loaded - first_200, page - first_200, first_200 - start,
                              start - started)))


if __name__ == "__main__":
    main()
