"""The application menu and the login item on the real window, from the installed layout: the menu
bar as the application exports it on the session bus (labels, order, keys, states), the keyboard
(F10 into the menu bar, Ctrl+Q), help links and the logs folder through the desktop's default
handler (a recording one), and the XDG autostart entry behind "登录时自动打开"."""

import json
import os
import shlex
import time

import dbus

from harness import IDENTIFIER, SOURCE_DIR, wait_for
from launch_support import (HANDOVER_SERVED, NODE_WITH_ACCESS_LOG, QUIT_CANCEL, QUIT_CHOICE, QUIT_TASKS,
                            LaunchTestCase, make_bundle)
from test_package import desktop_entry, exec_argv
import texts

M = texts.menu
L = texts.login
APP_PATH = "/" + IDENTIFIER.replace(".", "/")
NO_GATE = {"QV_SKIP_DOCKER_CHECK": "1"}
BUSY = {"overview": {"counts": {"running": 2, "queued": 1}, "sandbox": {"isolated": True}}}
with open(os.path.join(SOURCE_DIR, "config", "app.json"), encoding="utf-8") as _f:
    SITE = json.load(_f)["identity"]["website"]  # the maker's site, where the help pages are

# The menu bar as a user reads it: one list of labels per menu, "-" between groups.
EXPECTED = [
    ("Quorvel", [M.kAbout, "-", M.kCheckUpdate, M.kLoginItem, "-", M.kHide, "-", M.kQuit]),
    (M.kFile, [M.kCloseWindow]),
    (M.kEdit, [M.kUndo, M.kRedo, "-", M.kCut, M.kCopy, M.kPaste, M.kSelectAll]),
    (M.kView, [M.kFullScreen]),
    (M.kWindow, [M.kMinimize, M.kZoom, "-", M.kCloseWindow]),
    (M.kHelp, [M.kHelpDocs, M.kHelpSite, M.kHelpContact, M.kHelpLogs]),
]
KEYS = {M.kQuit: "<Control>q", M.kUndo: "<Control>z", M.kRedo: "<Control><Shift>z", M.kCut: "<Control>x",
        M.kCopy: "<Control>c", M.kPaste: "<Control>v", M.kSelectAll: "<Control>a", M.kFullScreen: "F11",
        M.kCloseWindow: "<Control>w"}


class AppBus:
    """The running application on the private session bus: its menu bar and its actions."""

    def __init__(self, shell):
        self.bus = dbus.bus.BusConnection(shell.desktop.env["DBUS_SESSION_BUS_ADDRESS"])
        self.actions = dbus.Interface(self.bus.get_object(IDENTIFIER, APP_PATH), "org.gtk.Actions")

    def close(self):
        self.bus.close()

    def menubar(self):
        """[(title, [item dicts with "-" between sections])] read through org.gtk.Menus."""
        menus = dbus.Interface(self.bus.get_object(IDENTIFIER, APP_PATH + "/menus/menubar"), "org.gtk.Menus")
        contents, asked, todo = {}, set(), [0]
        while todo:
            groups = [g for g in todo if g not in asked]
            todo = []
            if not groups:
                break
            asked.update(groups)
            for group, menu, items in menus.Start(dbus.Array(groups, signature="u")):
                contents[(int(group), int(menu))] = [dict(i) for i in items]
                for i in items:
                    for link in (":section", ":submenu"):
                        if link in i:
                            todo.append(int(i[link][0]))
        menus.End(dbus.Array(sorted(asked), signature="u"))

        def flat(key):
            out = []
            for item in contents[tuple(int(x) for x in key)]:
                if ":section" in item:
                    inner = flat(item[":section"])
                    if inner:
                        if out:
                            out.append("-")
                        out.extend(inner)
                else:
                    out.append(item)
            return out

        bar = []
        for item in flat((0, 0)):
            bar.append((str(item["label"]), flat(item[":submenu"])))
        return bar

    def activate(self, action):
        self.actions.Activate(action, dbus.Array([], signature="v"), dbus.Dictionary({}, signature="sv"))

    def describe(self, action):
        enabled, _, state = self.actions.Describe(action)
        return bool(enabled), [bool(s) for s in state]


class MenuTest(LaunchTestCase):
    def menu_shell(self, bundle_dir="apps", **kw):
        """A shell from an installed layout under `bundle_dir` of its home (None: the development
        layout), with a recording opener as the desktop's handler for https and folders."""
        env = dict(NO_GATE)
        env.update(kw.pop("extra_env", {}))
        shell = self.shell(extra_env=env, **kw)
        if bundle_dir:
            shell.bundle = make_bundle(os.path.join(shell.home, bundle_dir), node=NODE_WITH_ACCESS_LOG)
        shell.opened = os.path.join(shell.home, "opened.txt")
        recorder = os.path.join(shell.home, "recorder")
        with open(recorder, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> {shlex.quote(shell.opened)}\n")
        os.chmod(recorder, 0o755)
        apps = os.path.join(shell.home, "share", "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "qv-recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                    f"Exec={recorder} %u\nMimeType=x-scheme-handler/https;inode/directory;\n")
        with open(os.path.join(shell.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=qv-recorder.desktop\n"
                    "inode/directory=qv-recorder.desktop\n")
        return shell

    def opened(self, shell):
        try:
            with open(shell.opened) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def app_bus(self, shell):
        b = AppBus(shell)
        self.addCleanup(b.close)
        return b

    def autostart(self, shell):
        return os.path.join(shell.config, "autostart", f"{IDENTIFIER}.desktop")

    def test_the_menu_bar_as_exported_and_opened_from_the_keyboard(self):
        shell = self.menu_shell().start()
        shell.wait_log(HANDOVER_SERVED, timeout=30)
        app = self.app_bus(shell)
        bar = wait_for(lambda: app.menubar(), 10, what="the exported menu bar")
        self.assertEqual([(t, [i if i == "-" else str(i["label"]) for i in items]) for t, items in bar], EXPECTED)
        for _, items in bar:
            for i in items:
                if i != "-" and str(i["label"]) in KEYS:
                    self.assertEqual(str(i.get("accel", "")), KEYS[str(i["label"])], i["label"])
        # The update check is lent to the menu (what it does is test_update's business: here it would
        # ask the vendor's server).
        self.assertEqual(app.describe("menu-check-update"), (True, []))
        self.assertEqual(app.describe("menu-login-item"), (True, [False]))

        # F10 opens the menu bar; Left wraps round to 帮助, Down selects its first entry, Return
        # chooses it: the documentation opens through the desktop's handler, once.
        shell.desktop.key(shell.window, "F10")
        wait_for(shell.menu_open, 5, what="the open menu")
        shell.screenshot("menu.png")
        for key in ("Left", "Down", "Return"):
            shell.desktop.xdotool("key", key)
            time.sleep(0.3)
        url = SITE + "/ai/quorvel/docs"
        shell.wait_log(M.kOpenLink.format(url))
        wait_for(lambda: self.opened(shell), 10, what="the opener")
        time.sleep(0.5)
        self.assertEqual(self.opened(shell), [url])

        # The other links and the logs folder, chosen through their actions.
        for action, target in (("menu-help-site", SITE + "/ai/quorvel"),
                               ("menu-help-contact", SITE + "/about/contact")):
            seen = len(self.opened(shell))
            app.activate(action)
            wait_for(lambda: len(self.opened(shell)) > seen, 10, what=f"the opener for {action}")
            self.assertEqual(self.opened(shell)[seen:], [target])
        seen = len(self.opened(shell))
        app.activate("menu-help-logs")
        wait_for(lambda: len(self.opened(shell)) > seen, 10, what="the logs folder opened")
        logs = os.path.join(shell.data, "logs")
        self.assertIn(self.opened(shell)[seen], (logs, "file://" + logs))
        self.assertEqual(sum(1 for line in shell.log_lines() if line.startswith(texts.prefix(M.kOpenLink))), 3)

    def test_window_and_editing_entries(self):
        shell = self.menu_shell().start()
        shell.wait_log(HANDOVER_SERVED, timeout=30)
        app = self.app_bus(shell)
        d = shell.desktop

        # Ctrl+A and Ctrl+C reach the page in the web view (the menu's keys do not take them from
        # it): the console's text lands on the clipboard. The entries do the same.
        clipboard = lambda: d.run(["xclip", "-o", "-selection", "clipboard"])
        self.assertNotIn("Quorvel", clipboard())
        d.click(shell.window, 400, 500)
        d.key(shell.window, "ctrl+a")
        d.key(shell.window, "ctrl+c")
        wait_for(lambda: "Quorvel" in clipboard(), 5, what="the page's text on the clipboard")
        d.click(shell.window, 400, 500)
        app.activate("qv-select-all")
        app.activate("qv-copy")
        wait_for(lambda: "Quorvel" in clipboard(), 5, what="the page's text on the clipboard")

        # F11 toggles full screen; 缩放 toggles maximized; 最小化 iconifies.
        d.key(shell.window, "F11")
        wait_for(shell.fullscreen, 5, what="full screen")
        d.key(shell.window, "F11")
        wait_for(lambda: not shell.fullscreen(), 5, what="full screen left")
        app.activate("qv-zoom")
        wait_for(lambda: "MAXIMIZED_VERT" in shell.net_wm_state(), 5, what="maximized")
        app.activate("qv-zoom")
        wait_for(lambda: "MAXIMIZED_VERT" not in shell.net_wm_state(), 5, what="maximized no more")
        app.activate("qv-minimize")
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in shell.net_wm_state(), 5, what="minimized")
        shell.activate()
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in shell.net_wm_state(), 5, what="shown again")

        # 关闭窗口 takes the close button's path (the window hides, the shell stays); so does Ctrl+W.
        for how in ("menu", "keys"):
            with self.subTest(how):
                seen = len(shell.log_lines())
                if how == "menu":
                    app.activate("qv-close-window")
                else:
                    d.key(shell.window, "ctrl+w")
                shell.wait_log(texts.window.kHidePlain, after=seen)
                wait_for(lambda: not shell.viewable(), 5, what="the window hidden")
                shell.activate()
                wait_for(shell.viewable, 5, what="the window back")
        # 隐藏 Quorvel hides it too, without the close path.
        seen = len(shell.log_lines())
        app.activate("qv-hide")
        wait_for(lambda: not shell.viewable(), 5, what="the window hidden")
        self.assertNotIn(texts.window.kHidePlain, shell.log_lines()[seen:])
        self.assertIsNone(shell.proc.poll())

    def test_ctrl_q_and_the_quit_entry_ask_first_while_tasks_run(self):
        shell = self.menu_shell()
        shell.demo_answers(BUSY)
        shell.start()
        shell.wait_log(HANDOVER_SERVED, timeout=30)
        app = self.app_bus(shell)
        for how in ("keys", "menu"):
            with self.subTest(how):
                seen = len(shell.log_lines())
                if how == "keys":
                    shell.desktop.key(shell.window, "ctrl+q")
                else:
                    app.activate("menu-quit")
                shell.wait_log(QUIT_TASKS.format(3), after=seen)
                shell.answer_dialog(QUIT_CANCEL)
                shell.wait_log(QUIT_CHOICE.format(QUIT_CANCEL), after=seen)
                time.sleep(0.5)
                self.assertIsNone(shell.proc.poll(), "the shell ended")

    def test_the_login_item_is_an_autostart_entry_for_this_executable(self):
        # A folder name that needs every quoting rule of the Exec key.
        shell = self.menu_shell(bundle_dir="my apps $HOME 100%").start()
        shell.wait_log(HANDOVER_SERVED, timeout=30)
        exe = shell.exe
        entry = self.autostart(shell)
        shell.wait_log(texts.app.kSetupLine.format(status="NotRegistered"))
        app = self.app_bus(shell)

        app.activate("menu-login-item")
        shell.wait_log(L.kClicked.format("NotRegistered", L.kOn))
        shell.wait_log(L.kDone.format(L.kRegister, "Enabled"))
        self.assertEqual(exec_argv(desktop_entry(entry)["Exec"]), [exe])
        self.assertFalse(os.path.exists(entry + ".tmp"))
        wait_for(lambda: app.describe("menu-login-item")[1] == [True], 5, what="the entry checked")

        app.activate("menu-login-item")
        shell.wait_log(L.kDone.format(L.kUnregister, "NotRegistered"))
        self.assertFalse(os.path.exists(entry))
        wait_for(lambda: app.describe("menu-login-item")[1] == [False], 5, what="the entry unchecked")

        # Changed outside the shell while another window has the focus (the about panel): the
        # check mark follows once the main window has the focus again.
        app.activate("qv-about")
        about = wait_for(lambda: shell.desktop.run(["xdotool", "search", "--onlyvisible", "--name",
                                                    f"^{M.kAbout}$"]).split(), 10, what="the about panel")[0]
        wait_for(lambda: shell.desktop.run(["xdotool", "getwindowfocus"]).strip() == about, 5,
                 what="the focus in the about panel")
        with open(entry + ".new", "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Quorvel\nExec={desktop_entry_exec(exe)}\n")
        os.makedirs(os.path.dirname(entry), exist_ok=True)
        os.replace(entry + ".new", entry)
        time.sleep(0.5)
        self.assertEqual(app.describe("menu-login-item")[1], [False], "refreshed without the focus")
        shell.desktop.request_close(about)
        shell.desktop.xdotool("windowactivate", shell.window)
        wait_for(lambda: app.describe("menu-login-item")[1] == [True], 10, what="the check mark after the focus")

        # A later start reports the real status.
        shell.stop()
        shell.relaunch()
        shell.wait_log(texts.app.kSetupLine.format(status="Enabled"), after=0)

    def test_a_development_run_explains_that_it_cannot_register(self):
        shell = self.menu_shell(bundle_dir=None).start()
        shell.wait_log(HANDOVER_SERVED, timeout=30)
        shell.wait_log(texts.app.kSetupLine.format(status="Unsupported"))
        app = self.app_bus(shell)
        app.activate("menu-login-item")
        shell.wait_log(L.kFailed.format(L.kRegister, L.kNotBundled))
        dialog = wait_for(lambda: [w for w in shell.desktop.run(["xdotool", "search", "--onlyvisible", "--name",
                                                                  f"^{L.kDialogTitle}$"]).split()
                                   if w != shell.window], 10, what="the error dialog")[0]
        shell.desktop.key(dialog, "Return")
        wait_for(lambda: not shell.desktop.run(["xdotool", "search", "--onlyvisible", "--name",
                                                f"^{L.kDialogTitle}$"]).split().count(dialog), 10,
                 what="the dialog dismissed")
        self.assertFalse(os.path.exists(self.autostart(shell)))
        self.assertEqual(app.describe("menu-login-item")[1], [False])


def desktop_entry_exec(path):
    """`path` as an Exec value, by the same rules scripts/install follows."""
    reserved = set(" \t\n\"'\\><~|&;$*?#()`")
    arg = path
    if any(c in reserved for c in path):
        arg = '"' + "".join("\\" + c if c in '"`$\\' else c for c in path) + '"'
    return arg.replace("%", "%%").replace("\\", "\\\\")
