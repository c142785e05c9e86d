#!/usr/bin/python3
"""Seeded chaos against the real shell: each scenario picks a gateway behaviour, a signal for the
shell and a moment, then counts what is left behind and watches the shell's memory.

    tests/chaos/chaos.py [--seed S] [--scenarios N] [--classes a,b,...] [--rss-cap MiB]

Every process of a scenario carries QV_CHAOS_RUN=<seed>-<n> in its environment (the shell's, and
so its gateway's and their helpers'); one still alive (zombies aside) after the shell has gone and
its guardian has had its grace is left behind. Prints tried / survived / left behind / peak RSS per
class; exits 1 when anything was left behind or the shell's peak RSS passed --rss-cap.
"""

import argparse
import os
import random
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import harness  # noqa: E402
from launch_support import LaunchShell  # noqa: E402

# Gateway behaviours: what fake-gateway.json says (see tests/e2e/fakes/gateway.py).
CLASSES = {
    "ready": {},
    "crash-loop": {"runs": [{"exit_after": 0.3}]},
    "ignores-input": {"ignore_stdin": True},
    "slow-start": {"delay": 3},
    "group-helper": {"child": True, "ignore_stdin": True},
    "daemon-helper": {"daemon": True},
    "flooding": {"flood": 20},
    "binary-output": {"binary": True},
    "hostile-console-json": {"hostile": "console_zero"},
    "hostile-token": {"hostile": "huge_token"},
    "hostile-answer": {"hostile": "trickle_root"},
}
SIGNALS = {"TERM": signal.SIGTERM, "INT": signal.SIGINT, "HUP": signal.SIGHUP, "KILL": signal.SIGKILL}
TAG = "QV_CHAOS_RUN"
# The quit sequence gives a gateway 15 s, and so does the guardian after a killed shell.
QUIT_LIMIT = 25
LEFTOVER_LIMIT = 25


def tagged(tag):
    """Live processes (zombies aside) whose environment carries the scenario's tag."""
    want = f"{TAG}={tag}".encode()
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if want not in f.read().split(b"\0"):
                    continue
        except OSError:
            continue
        if harness.pid_alive(int(entry)):
            out.append(int(entry))
    return out


def rss_peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run_scenario(desktop, seed, n, classes):
    rng = random.Random(seed * 100003 + n)
    cls = rng.choice(classes)
    sig = rng.choice(sorted(SIGNALS))
    moment = round(rng.uniform(0.2, 6.0), 2)
    tag = f"{seed}-{n}"
    shell = LaunchShell(desktop, fake=CLASSES[cls], extra_env={TAG: tag, "QV_SKIP_DOCKER_CHECK": "1"})
    result = {"class": cls, "signal": sig, "moment": moment, "left": [], "peak_kib": 0, "ok": True, "why": ""}
    try:
        shell.start(wait_window=False)
        pid = shell.proc.pid
        until = time.monotonic() + moment
        while time.monotonic() < until and shell.proc.poll() is None:
            result["peak_kib"] = max(result["peak_kib"], rss_peak_kib(pid))
            time.sleep(0.05)
        result["peak_kib"] = max(result["peak_kib"], rss_peak_kib(pid))
        if shell.proc.poll() is not None:
            result.update(ok=False, why=f"the shell ended by itself with {shell.proc.returncode}")
        else:
            os.kill(pid, SIGNALS[sig])
            try:
                code = shell.proc.wait(QUIT_LIMIT)
                if sig != "KILL" and code != 0:
                    result.update(ok=False, why=f"exit status {code} after {sig}")
            except Exception:
                result.update(ok=False, why=f"still running {QUIT_LIMIT} s after {sig}")
        deadline = time.monotonic() + LEFTOVER_LIMIT
        while time.monotonic() < deadline and tagged(tag):
            time.sleep(0.2)
        result["left"] = tagged(tag)
        if result["left"]:
            result["ok"] = False
    finally:
        for p in tagged(tag):
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shell.stop()
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--scenarios", type=int, default=20)
    ap.add_argument("--classes", default=",".join(CLASSES))
    ap.add_argument("--rss-cap", type=int, default=0, help="MiB; 0: report only")
    args = ap.parse_args()
    classes = args.classes.split(",")
    for c in classes:
        if c not in CLASSES:
            ap.error(f"no class {c!r}; have: {', '.join(CLASSES)}")
    if not os.access(harness.SHELL_BIN, os.X_OK):
        print(f"shell not built: {harness.SHELL_BIN}", file=sys.stderr)
        return 2

    desktop = harness.Desktop().start()
    stats = {}
    failures = []
    try:
        for n in range(args.scenarios):
            r = run_scenario(desktop, args.seed, n, classes)
            s = stats.setdefault(r["class"], {"tried": 0, "survived": 0, "left": 0, "peak_kib": 0})
            s["tried"] += 1
            s["left"] += len(r["left"])
            s["peak_kib"] = max(s["peak_kib"], r["peak_kib"])
            over_cap = args.rss_cap and r["peak_kib"] > args.rss_cap * 1024
            if r["ok"] and not over_cap:
                s["survived"] += 1
            else:
                why = r["why"] or (f"left behind {r['left']}" if r["left"] else f"peak RSS {r['peak_kib'] // 1024} MiB")
                failures.append(f"scenario {n} (seed {args.seed}): {r['class']}, {r['signal']} at {r['moment']} s: {why}")
            print(f"{n:4} {r['class']:22} {r['signal']:5} {r['moment']:5.2f} s  "
                  f"{'ok' if r['ok'] else 'FAILED'}  peak {r['peak_kib'] // 1024} MiB", flush=True)
    finally:
        desktop.stop()

    print(f"\n{'class':22} {'tried':>6} {'survived':>9} {'left behind':>12} {'peak RSS':>10}")
    for cls in CLASSES:
        if cls in stats:
            s = stats[cls]
            print(f"{cls:22} {s['tried']:6} {s['survived']:9} {s['left']:12} {s['peak_kib'] // 1024:7} MiB")
    total = sum(s["tried"] for s in stats.values())
    left = sum(s["left"] for s in stats.values())
    print(f"{'all':22} {total:6} {total - len(failures):9} {left:12}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
