#!/usr/bin/python3
"""Package size and install time.

Packages the tree once (scripts/package, from the build in QV_BUILD_DIR, default build/, signed
with a throw-away key, .deb with its default compression), then prints:

  sizes            the .app.tar.gz and the .deb next to the unpacked bundle, with what the
                   bundled Node runtime and the shell take of it
  package          the time scripts/package took (build step included; a no-op on a built tree)
  install          scripts/install into a fresh temporary home, N times (default 5), next to a
                   plain `tar -xzf` of the same package into a fresh folder: the floor the install
                   cannot go below; and their ratio
  uninstall        scripts/install --uninstall after each install

Asserts nothing.

    QV_BUILD_DIR=build /usr/bin/python3 bench/package_bench.py [installs]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPTS = os.path.join(ROOT, "scripts")
BUILD_DIR = os.environ.get("QV_BUILD_DIR") or os.path.join(ROOT, "build")


def timed(argv, **kw):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.perf_counter() - start


def tree_size(path):
    return sum(os.lstat(os.path.join(b, n)).st_size for b, _, files in os.walk(path) for n in files)


def mib(n):
    return f"{n / (1 << 20):7.1f} MiB"


def main():
    installs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    work = tempfile.mkdtemp(prefix="qv-package-bench-")
    try:
        key = os.path.join(work, "key")
        subprocess.run(["minisign", "-G", "-W", "-p", key + ".pub", "-s", key + ".sec"], check=True,
                       capture_output=True)
        out = os.path.join(work, "dist")
        package_time = timed([os.path.join(SCRIPTS, "package"), "--build-dir", BUILD_DIR, "--out", out,
                              "--key", key + ".sec", "--base-url", "https://127.0.0.1/downloads"])
        tarball = next(os.path.join(out, n) for n in os.listdir(out) if n.endswith(".app.tar.gz"))
        deb = next(os.path.join(out, n) for n in os.listdir(out) if n.endswith(".deb"))

        unpacked = os.path.join(work, "unpacked")
        os.makedirs(unpacked)
        subprocess.run(["tar", "-xzf", tarball, "-C", unpacked], check=True)
        macos = os.path.join(unpacked, "Quorvel.app", "Contents", "MacOS")
        bundle = tree_size(os.path.join(unpacked, "Quorvel.app"))
        print("sizes")
        print(f"  {os.path.basename(tarball):40} {mib(os.path.getsize(tarball))}")
        print(f"  {os.path.basename(deb):40} {mib(os.path.getsize(deb))}")
        print(f"  {'bundle unpacked':40} {mib(bundle)}")
        print(f"  {'  of which Contents/MacOS/node':40} {mib(os.path.getsize(os.path.join(macos, 'node')))}")
        print(f"  {'  of which Contents/MacOS/quorvel':40} {mib(os.path.getsize(os.path.join(macos, 'quorvel')))}")
        print(f"  {'compressed / unpacked':40} {os.path.getsize(tarball) / bundle:7.2f}")
        print(f"package: {package_time:.1f} s (scripts/package, build step included)")

        inst, untar, uninst = [], [], []
        for i in range(installs):
            home = os.path.join(work, f"home-{i}")
            os.makedirs(os.path.join(home, ".local", "share"))
            env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "QV_"))}
            env["HOME"] = home
            inst.append(timed([os.path.join(SCRIPTS, "install"), tarball], env=env))
            uninst.append(timed([os.path.join(SCRIPTS, "install"), "--uninstall"], env=env))
            plain = os.path.join(work, f"plain-{i}")
            os.makedirs(plain)
            untar.append(timed(["tar", "-xzf", tarball, "-C", plain]))
            shutil.rmtree(plain)
            shutil.rmtree(home)
            print(f"run {i + 1}: install {inst[-1] * 1000:.0f} ms, tar -xzf {untar[-1] * 1000:.0f} ms, "
                  f"uninstall {uninst[-1] * 1000:.0f} ms", flush=True)
        mi, mt, mu = statistics.median(inst), statistics.median(untar), statistics.median(uninst)
        print(f"median over {installs}: install {mi * 1000:.0f} ms, tar -xzf {mt * 1000:.0f} ms "
              f"(install / tar = {mi / mt:.2f}), uninstall {mu * 1000:.0f} ms")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
