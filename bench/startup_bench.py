#!/usr/bin/python3
"""Start-up of the window shell: time from exec to the splash page's load-finished, from exec to
the gateway's spawn, and the memory (RSS and PSS) of the shell and its WebKit processes while the
splash page is shown; then, with the window hidden (its close button), a re-show: a second launch,
from its exec to its own end (the hand-over) and to the window being viewable again.

Side by side in one run, alternating: the shell as shipped (WebKit's compositing mode off) and the
same shell with compositing mode on (WEBKIT_DISABLE_COMPOSITING_MODE=0), so the figures compare
under the same machine load. The gateway is the e2e fake that never becomes ready, so the splash
page stays on screen and the gateway is not counted.

    /usr/bin/python3 bench/startup_bench.py [--runs N] [--build DIR]
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402

SETTLE = 2.0  # seconds on the splash page before memory is read

# The runtime the shell spawns: notes the wall clock of its own start (a shell and `date`, about
# a millisecond), then runs the fake gateway.
NODE_WRAPPER = '#!/bin/sh\ndate +%s%N > "$QV_DATA_DIR/spawned-at"\nexec {fake} "$@"\n'


def smaps_rollup(pid):
    """The kB fields of /proc/<pid>/smaps_rollup (Rss, Pss, Private_Dirty, ...); {} when gone."""
    out = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key, _, rest = line.partition(":")
                value = rest.split()
                if len(value) == 2 and value[1] == "kB":
                    out[key] = int(value[0])
    except OSError:
        pass
    return out


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = harness.proc_stat(entry)
        if fields:
            children.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in children.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def program(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return ""


def node_wrapper(desktop):
    path = os.path.join(desktop.root, "node-wrapper")
    if not os.path.exists(path):
        with open(path, "w") as f:
            f.write(NODE_WRAPPER.format(fake=harness.FAKE_GATEWAY))
        os.chmod(path, 0o755)
    return path


def reshow(desktop, shell):
    """Hides the window, launches a second copy; (exec -> second copy ended, exec -> viewable) in ms."""
    window = harness.wait_for(lambda: desktop.find_window(shell.proc.pid), 10, what="the window")
    desktop.request_close(window)
    harness.wait_for(lambda: not desktop.viewable(window), 10, what="the window hidden")
    time.sleep(0.3)
    t0 = time.monotonic()
    second = subprocess.Popen([harness.SHELL_BIN], env=shell.env(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    ended = None
    while True:
        if ended is None and second.poll() is not None:
            ended = time.monotonic()
        if desktop.viewable(window):
            shown = time.monotonic()
            break
        if time.monotonic() - t0 > 10:
            raise RuntimeError("the window was not shown again")
    if ended is None:
        second.wait(10)
        ended = time.monotonic()
    return (ended - t0) * 1000, (shown - t0) * 1000


def one_run(desktop, compositing, with_reshow=False):
    env = {"QV_E2E_NEVER_READY": "1", "G_MESSAGES_DEBUG": "quorvel"}
    if compositing:
        env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "0"
    shell = harness.Shell(desktop, node=node_wrapper(desktop), extra_env=env)
    loaded = threading.Event()
    wall0 = time.time_ns()
    t0 = time.monotonic()
    proc = subprocess.Popen([harness.SHELL_BIN], env=shell.env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    shell.proc = proc
    stamp = {}

    def read():
        for raw in proc.stdout:
            if b"load finished qvapp://" in raw and not loaded.is_set():
                stamp["t"] = time.monotonic()
                loaded.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        if not loaded.wait(30):
            raise RuntimeError("the splash page did not finish loading")
        startup_ms = (stamp["t"] - t0) * 1000
        with open(os.path.join(shell.data, "spawned-at")) as f:
            spawn_ms = (int(f.read().strip()) - wall0) / 1e6
        time.sleep(SETTLE)
        procs = {"shell": [proc.pid]}
        for pid in descendants(proc.pid):
            name = program(pid)
            if name.startswith("WebKit"):
                procs.setdefault(name, []).append(pid)
        mem = {}
        for name, pids in procs.items():
            for pid in pids:
                m = smaps_rollup(pid)
                entry = mem.setdefault(name, {"Rss": 0, "Pss": 0})
                entry["Rss"] += m.get("Rss", 0)
                entry["Pss"] += m.get("Pss", 0)
        return startup_ms, mem, spawn_ms, reshow(desktop, shell) if with_reshow else None
    finally:
        shell.stop()
        reader.join(5)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--build", default=os.environ.get("QV_BUILD_DIR"))
    args = ap.parse_args()
    if args.build:
        harness.SHELL_BIN = os.path.join(args.build, "quorvel")
    if not os.access(harness.SHELL_BIN, os.X_OK):
        sys.exit(f"shell not built: {harness.SHELL_BIN}")

    desktop = harness.Desktop().start()
    results = {False: [], True: []}
    try:
        one_run(desktop, False)  # warm-up: file cache, fontconfig cache
        for i in range(args.runs):
            for compositing in ((False, True) if i % 2 == 0 else (True, False)):
                results[compositing].append(one_run(desktop, compositing, with_reshow=not compositing))
    finally:
        desktop.stop()

    def summary(runs):
        ms = statistics.median(r[0] for r in runs)
        names = sorted({n for r in runs for n in r[1]})
        mem = {n: {k: statistics.median(r[1].get(n, {}).get(k, 0) for r in runs) / 1024 for k in ("Rss", "Pss")}
               for n in names}
        total = {k: statistics.median(sum(m.get(k, 0) for m in r[1].values()) for r in runs) / 1024
                 for k in ("Rss", "Pss")}
        return ms, mem, total

    print(f"start-up to splash load-finished, medians of {args.runs} runs each (MiB = 1024 KiB)")
    rows = {}
    for compositing, label in ((False, "shell (compositing off, default)"), (True, "compositing on")):
        ms, mem, total = summary(results[compositing])
        rows[compositing] = (ms, total)
        print(f"\n{label}")
        each = " ".join(f"{r[0]:.0f}" for r in results[compositing])
        print(f"  exec -> splash load-finished: {ms:7.0f} ms   (each run: {each})")
        spawns = [r[2] for r in results[compositing]]
        print(f"  exec -> gateway spawned:      {statistics.median(spawns):7.0f} ms   "
              f"(each run: {' '.join(f'{v:.0f}' for v in spawns)})")
        shows = [r[3] for r in results[compositing] if r[3]]
        if shows:
            print(f"  re-show, exec -> second copy ended:   {statistics.median(s[0] for s in shows):5.0f} ms   "
                  f"(each run: {' '.join(f'{s[0]:.0f}' for s in shows)})")
            print(f"  re-show, exec -> window viewable:     {statistics.median(s[1] for s in shows):5.0f} ms   "
                  f"(each run: {' '.join(f'{s[1]:.0f}' for s in shows)})")
        for name, m in mem.items():
            print(f"  {name:22s} RSS {m['Rss']:7.1f} MiB   PSS {m['Pss']:7.1f} MiB")
        print(f"  {'total':22s} RSS {total['Rss']:7.1f} MiB   PSS {total['Pss']:7.1f} MiB")
    (ms_off, tot_off), (ms_on, tot_on) = rows[False], rows[True]
    print(f"\nratio default / compositing on: time {ms_off / ms_on:.2f}, PSS {tot_off['Pss'] / tot_on['Pss']:.2f}, "
          f"RSS {tot_off['Rss'] / tot_on['Rss']:.2f}")


if __name__ == "__main__":
    main()
