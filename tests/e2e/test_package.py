"""The package and its two installs: scripts/package once per run (from the shell already built,
signed with a key made by `minisign -G`), then scripts/install into a temporary home and the .deb
unpacked into a temporary root. Each installed copy is started the way the desktop starts it and
must reach the demo console with its own Node, outside the development layout."""

import base64
import datetime
import io
import json
import os
import platform
import plistlib
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import harness
from harness import IDENTIFIER, SOURCE_DIR, wait_for
from launch_support import FAKE_DOCKER, HANDOVER_SERVED, SUP_READY, LaunchShell, LaunchTestCase
import texts

SCRIPTS = os.path.join(SOURCE_DIR, "scripts")
BASE_URL = "https://127.0.0.1:8443/downloads/quorvel"
NOTES = "修复若干问题\nline two"
RUNTIME_LINE = re.compile("^" + re.escape(texts.shell.kSupRuntime).replace(r"\{\}", "(.+)") + "$")
LOAD_FINISHED = re.compile(r"load finished (http://127\.0\.0\.1:\d+/)")
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
# Written by the notifier when the executable is not inside an application bundle.
NOT_IN_BUNDLE = texts.desktop.kNotBundled


def machine_arch():
    m = platform.machine().lower()
    return {"amd64": "x86_64", "arm64": "aarch64"}.get(m, m)


def in_app_bundle(path):
    """The bundle rule: some component ending in ".app" (longer than ".app"), then Contents, then MacOS."""
    parts = path.split("/")
    return any(len(a) > 4 and a.endswith(".app") and b == "Contents" and c == "MacOS"
               for a, b, c in zip(parts, parts[1:], parts[2:]))


def desktop_entry(path):
    """The [Desktop Entry] group of a key file, values unescaped."""
    entry, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                k, v = line.split("=", 1)
                entry[k] = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(m.group(1), m.group(1)), v)
    return entry


def exec_argv(value):
    """The arguments of an Exec value (already unescaped as a key file string), by the desktop
    entry rules: arguments split at spaces; inside double quotes a backslash escapes " ` $ and
    itself; "%%" is a literal "%". Raises ValueError on what the rules do not allow."""
    args, cur, quoted, i, started = [], "", False, 0, False
    while i < len(value):
        c = value[i]
        if quoted:
            if c == "\\" and i + 1 < len(value) and value[i + 1] in '"`$\\':
                cur += value[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            elif c in "`$\\":
                raise ValueError(f"unescaped {c!r} inside quotes")
            else:
                cur += c
        elif c == " ":
            if started:
                args.append(cur)
            cur, started = "", False
        elif c == '"':
            quoted = started = True
        elif c in "\t\n\"'\\><~|&;$*?#()`":
            raise ValueError(f"reserved {c!r} outside quotes")
        else:
            cur += c
            started = True
        i += 1
    if quoted:
        raise ValueError("unterminated quote")
    if started:
        args.append(cur)
    return [a.replace("%%", "%") for a in args]


def tree(root, skip=()):
    """Every path under root, relative, except those under one of `skip`."""
    out = set()
    for base, dirs, files in os.walk(root):
        for n in dirs + files:
            rel = os.path.relpath(os.path.join(base, n), root)
            if not any(rel == s or rel.startswith(s + os.sep) for s in skip):
                out.add(rel)
    return out


def rgba(png, size):
    """The pixels of a PNG scaled to size x size, as RGBA bytes."""
    return subprocess.run(["convert", png, "-background", "none", "-resize", f"{size}x{size}!", "-depth", "8",
                           "rgba:-"], capture_output=True, check=True).stdout


def window_icons(display, window):
    """[(width, height, ARGB pixels)] of a window's _NET_WM_ICON."""
    import ctypes
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                       ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                       ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                       ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError("cannot open the test display")
    try:
        atom = x11.XInternAtom(dpy, b"_NET_WM_ICON", 0)
        kind, fmt, n, after, data = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if x11.XGetWindowProperty(dpy, window, atom, 0, 1 << 24, 0, 0, ctypes.byref(kind), ctypes.byref(fmt),
                                  ctypes.byref(n), ctypes.byref(after), ctypes.byref(data)) != 0 or not data.value:
            return []
        # Format 32 comes as C longs.
        values = list(ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[:n.value])
        x11.XFree(data)
    finally:
        x11.XCloseDisplay(dpy)
    icons = []
    while len(values) >= 2:
        w, h = values[0], values[1]
        icons.append((w, h, values[2:2 + w * h]))
        values = values[2 + w * h:]
    return icons


class Packaged:
    """Packages the tree once, from the shell already built in QV_BUILD_DIR."""
    dir = None

    @classmethod
    def get(cls):
        if cls.dir:
            return cls
        cls.dir = tempfile.mkdtemp(prefix="qv-package-")
        key = os.path.join(cls.dir, "key")
        subprocess.run(["minisign", "-G", "-W", "-p", key + ".pub", "-s", key + ".sec"], check=True,
                       capture_output=True)
        cls.pubkey = key + ".pub"
        out = os.path.join(cls.dir, "dist")
        env = {k: v for k, v in os.environ.items() if not k.startswith("QV_")}
        env.update(QV_SIGN_KEY=key + ".sec", QV_DEB_COMPRESSION="gzip")
        res = subprocess.run([os.path.join(SCRIPTS, "package"), "--build-dir", harness.BUILD_DIR,
                              "--out", out, "--base-url", BASE_URL, "--notes", NOTES],
                             env=env, capture_output=True, text=True)
        if res.returncode != 0:
            cls.cleanup()
            raise AssertionError(f"scripts/package failed:\n{res.stdout}\n{res.stderr}")
        cls.output = res.stdout + res.stderr
        with open(os.path.join(harness.BUILD_DIR, "generated", "package-info.json"), encoding="utf-8") as f:
            cls.info = json.load(f)
        cls.name = f"Quorvel_{cls.info['version']}_{machine_arch()}.app.tar.gz"
        cls.tarball = os.path.join(out, cls.name)
        debs = [n for n in os.listdir(out) if n.endswith(".deb")]
        cls.deb = os.path.join(out, debs[0]) if len(debs) == 1 else None
        cls.out = out
        return cls

    @classmethod
    def cleanup(cls):
        if cls.dir:
            shutil.rmtree(cls.dir, ignore_errors=True)
            cls.dir = None


def tearDownModule():
    Packaged.cleanup()


class PackageTest(unittest.TestCase):
    """What scripts/package writes; no display needed."""

    @classmethod
    def setUpClass(cls):
        cls.p = Packaged.get()

    def test_archive_holds_exactly_the_bundle(self):
        p = self.p
        self.assertEqual(sorted(os.listdir(p.out)), sorted([p.name, p.name + ".minisig", "latest.json",
                                                             os.path.basename(p.deb or "no .deb")]))
        with tarfile.open(p.tarball, "r:gz") as tar:
            members = {m.name.rstrip("/"): m for m in tar.getmembers()}
            plist = plistlib.loads(tar.extractfile("Quorvel.app/Contents/Info.plist").read())
        self.assertEqual({n.split("/")[0] for n in members}, {"Quorvel.app"})
        for m in members.values():
            self.assertTrue(m.isfile() or m.isdir(), m.name)
            self.assertEqual((m.uid, m.gid), (0, 0), m.name)
            self.assertFalse(m.mode & 0o7022, m.name)
        for exe in ("Quorvel.app/Contents/MacOS/quorvel", "Quorvel.app/Contents/MacOS/node"):
            self.assertEqual(members[exe].mode & 0o111, 0o111, exe)
        for f in ("Quorvel.app/Contents/Resources/quorvel/apps/gateway/bin/qv.ts",
                  "Quorvel.app/Contents/Resources/quorvel/apps/gateway/console/index.html",
                  f"Quorvel.app/Contents/Resources/{IDENTIFIER}.desktop.in",
                  f"Quorvel.app/Contents/Resources/icons/hicolor/scalable/apps/{IDENTIFIER}.svg",
                  f"Quorvel.app/Contents/Resources/icons/hicolor/symbolic/apps/{IDENTIFIER}-symbolic.svg",
                  *[f"Quorvel.app/Contents/Resources/icons/hicolor/{s}x{s}/apps/{IDENTIFIER}.png" for s in ICON_SIZES]):
            self.assertIn(f, members)
        self.assertEqual(plist["CFBundleShortVersionString"], p.info["version"])
        self.assertEqual(plist["CFBundleIdentifier"], IDENTIFIER)
        self.assertEqual(plist["CFBundleExecutable"], "quorvel")
        self.assertEqual(plist["CFBundleName"], "Quorvel")

    def test_signature_and_manifest(self):
        p = self.p
        res = subprocess.run(["minisign", "-V", "-p", p.pubkey, "-m", p.tarball], capture_output=True, text=True)
        self.assertEqual(res.returncode, 0, res.stderr)
        trusted = re.search(r"^Trusted comment: (.*)$", res.stdout, re.M).group(1)
        fields = dict(piece.split(":", 1) for piece in trusted.split("\t") if ":" in piece)
        self.assertEqual(fields["file"], p.name)
        self.assertRegex(fields["timestamp"], r"^\d+$")

        with open(os.path.join(p.out, "latest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        with open(p.tarball + ".minisig", "rb") as f:
            sig = f.read()
        self.assertEqual(manifest["version"], p.info["version"])
        self.assertEqual(manifest["notes"], NOTES)
        published = datetime.datetime.strptime(manifest["pub_date"], "%Y-%m-%dT%H:%M:%SZ")
        self.assertEqual(int(published.replace(tzinfo=datetime.timezone.utc).timestamp()), int(fields["timestamp"]))
        self.assertEqual(manifest["platforms"], {f"linux-{machine_arch()}": {
            "signature": base64.b64encode(sig).decode(), "url": f"{BASE_URL}/{p.name}"}})
        # This build's own checks accept it for an installed copy one version older: the signature by
        # the key (the one a vendor would compile in), the signed file name, the archive and Info.plist.
        res = subprocess.run([os.path.join(harness.BUILD_DIR, "tests", "guard_check"), p.tarball,
                              p.tarball + ".minisig", p.pubkey, p.info["version"], "0.0.1"],
                             capture_output=True, text=True)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        self.assertEqual(res.stdout.split(), ["accepted", p.info["version"], harness.IDENTIFIER])
        # The test key is not the one this build trusts, and the script says so.
        self.assertIn("installed copies of it will refuse this package", p.output)

    def test_deb_contents_and_depends(self):
        p = self.p
        self.assertIsNotNone(p.deb)
        field = lambda name: subprocess.run(["dpkg-deb", "-f", p.deb, name], capture_output=True, text=True,
                                            check=True).stdout.strip()
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
        self.assertEqual(field("Package"), p.info["packageName"])
        self.assertEqual(field("Version"), p.info["version"])
        self.assertEqual(field("Architecture"), arch)
        depends = {re.split(r"[ (]", d.strip())[0] for d in field("Depends").split(",")}
        self.assertLessEqual({"libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libdbusmenu-glib4", "libstdc++6",
                              "fonts-noto-cjk", "pkexec"}, depends)

        listing = subprocess.run(["dpkg-deb", "-c", p.deb], capture_output=True, text=True, check=True).stdout
        paths = {line.split()[-1].lstrip(".").rstrip("/") for line in listing.splitlines()}
        app = "/opt/quorvel/Quorvel.app/Contents"
        policy = f"/usr/share/polkit-1/actions/{IDENTIFIER}.update.policy"
        for f in (f"{app}/Info.plist", f"{app}/MacOS/quorvel", f"{app}/MacOS/node", f"{app}/MacOS/quorvel-update-helper",
                  policy,
                  f"{app}/Resources/quorvel/apps/gateway/bin/qv.ts",
                  f"/usr/share/applications/{IDENTIFIER}.desktop",
                  f"/usr/share/icons/hicolor/scalable/apps/{IDENTIFIER}.svg",
                  # what a panel that draws symbolic status icons looks up for the status-area item
                  f"/usr/share/icons/hicolor/symbolic/apps/{IDENTIFIER}-symbolic.svg",
                  *[f"/usr/share/icons/hicolor/{s}x{s}/apps/{IDENTIFIER}.png" for s in ICON_SIZES]):
            self.assertIn(f, paths)
        self.assertEqual({p.split("/")[1] for p in paths if p}, {"opt", "usr"})
        self.assertTrue(all(line.split()[1] == "root/root" for line in listing.splitlines()))
        with tempfile.TemporaryDirectory() as ctl:
            subprocess.run(["dpkg-deb", "-e", p.deb, ctl], check=True)
            # Only postrm: it takes away what a self-update added, which dpkg does not list.
            self.assertEqual(sorted(os.listdir(ctl)), ["control", "postrm"])
            self.assertTrue(os.access(os.path.join(ctl, "postrm"), os.X_OK))
            res = subprocess.run(["sh", "-n", os.path.join(ctl, "postrm")], capture_output=True, text=True)
            self.assertEqual(res.returncode, 0, res.stderr)

        # The polkit action: valid against polkit's DTD, and it names the helper where the .deb puts it.
        with tempfile.TemporaryDirectory() as root:
            subprocess.run(["dpkg-deb", "-x", p.deb, root], check=True)
            action = root + policy
            res = subprocess.run(["xmllint", "--noout", "--dtdvalid", "/usr/share/polkit-1/policyconfig-1.dtd", action],
                                 capture_output=True, text=True)
            self.assertEqual(res.returncode, 0, res.stderr)
            with open(action, encoding="utf-8") as f:
                text = f.read()
            self.assertIn(f'<action id="{IDENTIFIER}.update">', text)
            self.assertIn(f'<annotate key="org.freedesktop.policykit.exec.path">{app}/MacOS/quorvel-update-helper'
                          '</annotate>', text)
            self.assertIn('<message xml:lang="zh_CN">更新 Quorvel 需要管理员授权</message>', text)


class InputsTest(unittest.TestCase):
    """What scripts/package and the build refuse before they build anything."""

    def test_package_refuses_incomplete_inputs(self):
        with tempfile.TemporaryDirectory() as tmp:
            key = os.path.join(tmp, "key.sec")
            open(key, "w").close()
            old_node = os.path.join(tmp, "node")
            with open(old_node, "w") as f:
                f.write("#!/bin/sh\necho v18.19.0\n")
            os.chmod(old_node, 0o755)
            cases = [
                (["--cmake-arg", "-DQV_VERSION_OVERRIDE=0.4.2", "--key", key], "needs --base-url"),
                (["--key", key, "--notes", "- first line"], "needs --base-url"),
                (["--key", key, "--base-url", "http://127.0.0.1/dl"], "must be an https address"),
                (["--key", key, "--base-url", "https://127.0.0.1/dl?x=1"], "must be an https address"),
                (["--key", os.path.join(tmp, "missing")], "no signing key"),
                (["--notes", "x"], "which needs --key"),
                (["--node", old_node], "the pinned one is v"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    res = subprocess.run([os.path.join(SCRIPTS, "package"), "--build-dir", os.path.join(tmp, "b"),
                                          "--out", os.path.join(tmp, "out"), *args],
                                         capture_output=True, text=True, env={k: v for k, v in os.environ.items()
                                                                             if not k.startswith("QV_")})
                    self.assertNotEqual(res.returncode, 0)
                    self.assertIn(message, res.stderr)
                    self.assertFalse(os.path.exists(os.path.join(tmp, "b")), "it configured a build first")
                    self.assertFalse(os.path.exists(os.path.join(tmp, "out")))

    def test_install_refuses_a_bad_package_and_keeps_the_installed_copy(self):
        """Only Quorvel.app, plain paths and links that stay inside it are unpacked; a refused
        package changes nothing, and the copy installed before still works."""
        def package(path, extra=(), plist=True):
            with tarfile.open(path, "w:gz") as tar:
                def add(name, data=b"", mode=0o644, kind=tarfile.REGTYPE, link=""):
                    ti = tarfile.TarInfo(name)
                    ti.type, ti.mode, ti.linkname, ti.size = kind, mode, link, len(data)
                    tar.addfile(ti, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
                for d in ("Quorvel.app", "Quorvel.app/Contents", "Quorvel.app/Contents/MacOS",
                          "Quorvel.app/Contents/Resources"):
                    add(d, kind=tarfile.DIRTYPE, mode=0o755)
                if plist:
                    add("Quorvel.app/Contents/Info.plist", plistlib.dumps(
                        {"CFBundleIdentifier": IDENTIFIER, "CFBundleShortVersionString": "0.4.1",
                         "CFBundleExecutable": "quorvel"}))
                add("Quorvel.app/Contents/MacOS/quorvel", b"#!/bin/sh\n", mode=0o755)
                add(f"Quorvel.app/Contents/Resources/{IDENTIFIER}.desktop.in",
                    b"[Desktop Entry]\nType=Application\nName=Quorvel\nExec=@EXEC@\nIcon=" + IDENTIFIER.encode() + b"\n")
                for e in extra:
                    add(**e)

        cases = [
            ("a file beside the bundle", [{"name": "README"}], "outside Quorvel.app"),
            ("a leading ./", [{"name": "./Quorvel.app/x"}], "outside Quorvel.app"),
            ("a .. component", [{"name": "Quorvel.app/../../escape"}], "outside Quorvel.app"),
            ("an absolute path", [{"name": "/tmp/escape"}], "outside Quorvel.app"),
            ("a link out", [{"name": "Quorvel.app/Contents/l", "kind": tarfile.SYMTYPE, "link": "../../../x"}],
             "link out of"),
            ("an absolute link", [{"name": "Quorvel.app/Contents/l", "kind": tarfile.SYMTYPE, "link": "/etc"}],
             "link out of"),
            ("a hard link out", [{"name": "Quorvel.app/Contents/h", "kind": tarfile.LNKTYPE, "link": "etc/passwd"}],
             "link out of"),
            ("a device", [{"name": "Quorvel.app/Contents/dev", "kind": tarfile.CHRTYPE}], "unexpected type"),
            ("a FIFO", [{"name": "Quorvel.app/Contents/fifo", "kind": tarfile.FIFOTYPE}], "unexpected type"),
            ("no Info.plist", [], "has no Quorvel.app/Contents/Info.plist"),
            ("the bundle as a link", [{"name": "Quorvel.app", "kind": tarfile.SYMTYPE, "link": "Contents"}],
             "is not a folder"),
        ]
        with tempfile.TemporaryDirectory() as home:
            env = {k: v for k, v in os.environ.items() if not k.startswith(("QV_", "XDG_"))}
            env["HOME"] = home
            install = os.path.join(SCRIPTS, "install")
            good = os.path.join(home, "good.tar.gz")
            package(good, [{"name": "Quorvel.app/Contents/MacOS/current", "kind": tarfile.SYMTYPE, "link": "quorvel"}])
            subprocess.run([install, good], env=env, check=True, capture_output=True)
            bundle = os.path.join(home, ".local", "lib", "quorvel", "Quorvel.app")
            entry = os.path.join(home, ".local", "share", "applications", f"{IDENTIFIER}.desktop")
            installed = tree(home)
            for what, extra, message in cases:
                with self.subTest(what):
                    bad = os.path.join(home, "bad.tar.gz")
                    package(bad, extra, plist=(what != "no Info.plist"))
                    res = subprocess.run([install, bad], env=env, capture_output=True, text=True)
                    self.assertEqual(res.returncode, 1)
                    self.assertIn(message, res.stderr)
                    self.assertEqual(tree(home) - {"bad.tar.gz"}, installed)
                    self.assertFalse(os.path.exists("/tmp/escape"))
            self.assertTrue(os.access(os.path.join(bundle, "Contents", "MacOS", "current"), os.X_OK))
            self.assertEqual(exec_argv(desktop_entry(entry)["Exec"]),
                             [os.path.join(bundle, "Contents", "MacOS", "quorvel")])

            # A login item that starts this copy goes with it; one for another copy stays.
            autostart = os.path.join(home, ".config", "autostart")
            os.makedirs(autostart)
            with open(os.path.join(autostart, f"{IDENTIFIER}.desktop"), "w") as f:
                f.write(f"[Desktop Entry]\nType=Application\nName=Quorvel\nExec={bundle}/Contents/MacOS/quorvel\n")
            subprocess.run([install, "--uninstall"], env=env, check=True, capture_output=True)
            self.assertFalse(os.path.exists(os.path.join(autostart, f"{IDENTIFIER}.desktop")))
            self.assertEqual(tree(home) - {"bad.tar.gz", "good.tar.gz"}, {".local", ".local/share", ".config"})

    def test_version_override(self):
        """A build of the same tree as another version; anything but a semantic version is refused."""
        with tempfile.TemporaryDirectory() as tmp:
            for version, ok in (("0.4.2", True), ("1.0.0-rc.1+build.7", True), ("0.4", False), ("v0.4.2", False)):
                with self.subTest(version=version):
                    build = os.path.join(tmp, version)
                    res = subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", build, "-G", "Ninja",
                                          f"-DQV_VERSION_OVERRIDE={version}"], capture_output=True, text=True)
                    self.assertEqual(res.returncode == 0, ok, res.stdout + res.stderr)
                    if not ok:
                        self.assertIn("is not a semantic version", res.stderr)
                        continue
                    with open(os.path.join(build, "generated", "package-info.json"), encoding="utf-8") as f:
                        self.assertEqual(json.load(f)["version"], version)
                    with open(os.path.join(build, "generated", "qv_config.h"), encoding="utf-8") as f:
                        self.assertIn(f'version = "{version}";', f.read())


class InstalledShell(harness.Installed, LaunchShell):
    """A shell run from an installed copy."""


class InstalledTest(LaunchTestCase):
    """The installed copies on the test desktop."""

    @classmethod
    def setUpClass(cls):
        cls.p = Packaged.get()
        super().setUpClass()

    def installed_shell(self, exe, **kw):
        shell = InstalledShell(self.desktop, exe, **kw)
        self.addCleanup(shell.stop)
        return shell

    def script(self, shell, *args):
        res = subprocess.run([os.path.join(SCRIPTS, "install"), *args], env=shell.env(),
                             capture_output=True, text=True)
        self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
        return res.stdout

    def reaches_console(self, shell, bundle):
        """Starts the shell from `bundle` and checks it reaches the demo console with the bundled Node."""
        contents = os.path.join(bundle, "Contents")
        shell.start()
        _, line = shell.wait_log(RUNTIME_LINE, timeout=30)
        node, script = RUNTIME_LINE.search(line).groups()
        self.assertEqual(node, os.path.join(contents, "MacOS", "node"))
        self.assertEqual(script, os.path.join(contents, "Resources", "quorvel", "apps", "gateway", "bin", "qv.ts"))
        shell.wait_log(SUP_READY, timeout=30)
        shell.wait_log(HANDOVER_SERVED, timeout=15)
        console = wait_for(lambda: LOAD_FINISHED.search(self.stderr(shell)), 15, what="the console page loaded")
        self.assertIn(f":{self.console_port(shell)}/", console.group(1))
        gateway = shell.gateway_pids()
        self.assertEqual(len(gateway), 1)
        self.assertEqual(os.readlink(f"/proc/{gateway[0]}/exe"), os.path.realpath(node))
        exe = os.readlink(f"/proc/{shell.proc.pid}/exe")
        self.assertEqual(exe, os.path.join(contents, "MacOS", "quorvel"))
        self.assertTrue(in_app_bundle(exe))
        self.assertNotIn(NOT_IN_BUNDLE, shell.log())

    def stderr(self, shell):
        with open(os.path.join(shell.home, "stderr-0.txt"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def console_port(self, shell):
        with open(os.path.join(shell.data, "console.json")) as f:
            return json.load(f)["port"]

    def window_class(self, shell):
        out = self.desktop.run(["xprop", "-id", shell.window, "WM_CLASS"])
        return re.findall(r'"([^"]*)"', out)

    def assert_product_icon(self, shell):
        """The window's _NET_WM_ICON holds the product artwork at the sizes it was drawn for."""
        icons = window_icons(self.desktop.env["DISPLAY"], int(shell.window, 0))
        self.assertTrue(icons, "the window has no icon")
        compared = 0
        for w, h, pixels in icons:
            if w != h or w not in ICON_SIZES:
                continue
            want = rgba(os.path.join(SOURCE_DIR, "assets", "icons", "png", f"{w}.png"), w)
            self.assertEqual(len(pixels), w * h)
            got = bytearray()
            for argb in pixels:
                got += bytes(((argb >> 16) & 255, (argb >> 8) & 255, argb & 255, (argb >> 24) & 255))
            # Compare colours only where the artwork is opaque enough for them to mean something.
            diff = n = 0
            for i in range(0, len(want), 4):
                diff += abs(want[i + 3] - got[i + 3])
                if want[i + 3] > 128:
                    diff += sum(abs(want[i + k] - got[i + k]) for k in range(3))
                n += 1
            self.assertLess(diff / n, 6, f"the {w}x{w} window icon is not the product icon")
            compared += 1
        self.assertGreater(compared, 0, "no window icon at a size the artwork comes in")

    def test_per_user_install_starts_from_its_desktop_entry_and_uninstalls(self):
        # A home whose path needs quoting and escaping in the desktop entry.
        home = tempfile.mkdtemp(prefix="home with space, $HOME and 100%-", dir=self.desktop.root)
        shell = self.installed_shell(None, home=home)
        share = os.path.join(home, "share")
        os.makedirs(share)
        before = tree(home)

        self.script(shell, self.p.tarball)
        self.script(shell, self.p.tarball)  # a second install replaces the first
        prefix = os.path.join(home, ".local", "lib", "quorvel")
        self.assertEqual(os.listdir(prefix), ["Quorvel.app"])
        bundle = os.path.join(prefix, "Quorvel.app")

        entry_path = os.path.join(share, "applications", f"{IDENTIFIER}.desktop")
        res = subprocess.run(["desktop-file-validate", entry_path], capture_output=True, text=True)
        self.assertEqual((res.returncode, res.stdout + res.stderr), (0, ""))
        entry = desktop_entry(entry_path)
        self.assertEqual(entry["Icon"], IDENTIFIER)
        self.assertEqual(entry["StartupWMClass"], IDENTIFIER)
        self.assertEqual(entry["Name"], "Quorvel")
        self.assertIn("Name[zh_CN]", entry)
        self.assertIn("Comment[zh_CN]", entry)
        self.assertTrue(entry["Categories"])
        argv = exec_argv(entry["Exec"])
        self.assertEqual(argv, [os.path.join(bundle, "Contents", "MacOS", "quorvel")])
        for s in ICON_SIZES:
            self.assertTrue(os.path.isfile(os.path.join(share, "icons", "hicolor", f"{s}x{s}", "apps", f"{IDENTIFIER}.png")))
        self.assertTrue(os.path.isfile(os.path.join(share, "icons", "hicolor", "scalable", "apps", f"{IDENTIFIER}.svg")))

        # Started like the desktop does, with a docker command that answers: the Docker gate is on
        # outside the development layout, and the console comes up with the bundled Node.
        shell.exe_path = argv[0]
        docker_state = os.path.join(home, "docker-state")
        with open(docker_state, "w") as f:
            f.write("ok")
        shell.extra_env.update({"QV_DOCKER_BIN": FAKE_DOCKER, "QV_E2E_DOCKER_STATE": docker_state})
        self.reaches_console(shell, bundle)
        with open(docker_state + ".calls") as f:
            self.assertEqual(len(f.read().splitlines()), 1, "the Docker gate did not probe once")
        self.assertEqual(self.window_class(shell), [IDENTIFIER, IDENTIFIER])
        self.assert_product_icon(shell)
        shell.stop()

        self.assertTrue(os.path.isdir(os.path.join(home, "cache", IDENTIFIER)))
        self.script(shell, "--uninstall")
        # What stays is the user's: the data directory, the window state in the configuration
        # folder and the web view's storage. Caches go; other programs' caches (fonts) stay, as do
        # the logs of this test and the fake docker's state.
        kept = ("data", "config", os.path.join("share", IDENTIFIER), "runtime", "docker-state",
                "docker-state.calls", "cache")
        left = tree(home, skip=kept) - before
        self.assertEqual({p for p in left if not p.startswith("stderr-")}, set())
        self.assertFalse(os.path.exists(os.path.join(home, "cache", IDENTIFIER)))
        self.assertTrue(os.path.isfile(os.path.join(shell.data, "logs", "shell.log")))

    def test_deb_unpacked_into_a_root_reaches_the_console(self):
        root = tempfile.mkdtemp(prefix="deb-root-", dir=self.desktop.root)
        subprocess.run(["dpkg-deb", "-x", self.p.deb, root], check=True)
        entry_path = os.path.join(root, "usr", "share", "applications", f"{IDENTIFIER}.desktop")
        res = subprocess.run(["desktop-file-validate", entry_path], capture_output=True, text=True)
        self.assertEqual((res.returncode, res.stdout + res.stderr), (0, ""))
        entry = desktop_entry(entry_path)
        exe = exec_argv(entry["Exec"])[0]
        self.assertEqual(exe, "/opt/quorvel/Quorvel.app/Contents/MacOS/quorvel")
        bundle = os.path.join(root, "opt", "quorvel", "Quorvel.app")
        shell = self.installed_shell(os.path.join(root, exe.lstrip("/")), extra_env={"QV_SKIP_DOCKER_CHECK": "1"})
        self.reaches_console(shell, bundle)
        # Not installed into a theme: the window still carries the product icon, packed into the shell.
        self.assert_product_icon(shell)


if __name__ == "__main__":
    unittest.main()
