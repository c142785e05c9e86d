#!/usr/bin/python3
"""Start-up of the window shell: time from exec to the splash page's load-finished, and the memory
(RSS and PSS) of the shell and its WebKit processes while the splash page is shown.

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


def one_run(desktop, compositing):
    env = {"QV_E2E_NEVER_READY": "1", "G_MESSAGES_DEBUG": "quorvel"}
    if compositing:
        env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "0"
    shell = harness.Shell(desktop, node=harness.FAKE_GATEWAY, extra_env=env)
    loaded = threading.Event()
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
        return startup_ms, mem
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
                results[compositing].append(one_run(desktop, compositing))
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
        for name, m in mem.items():
            print(f"  {name:22s} RSS {m['Rss']:7.1f} MiB   PSS {m['Pss']:7.1f} MiB")
        print(f"  {'total':22s} RSS {total['Rss']:7.1f} MiB   PSS {total['Pss']:7.1f} MiB")
    (ms_off, tot_off), (ms_on, tot_on) = rows[False], rows[True]
    print(f"\nratio default / compositing on: time {ms_off / ms_on:.2f}, PSS {tot_off['Pss'] / tot_on['Pss']:.2f}, "
          f"RSS {tot_off['Rss'] / tot_on['Rss']:.2f}")


if __name__ == "__main__":
    main()
