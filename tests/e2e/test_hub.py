"""Resident presence on the real window: the shell runs from a copy of the installed layout against
the demo gateway (whose answers come from demo-gateway.json), with python-dbusmock's notification
daemon on the session bus, a listener for the launcher-entry badge signal there, and dbusmock's
logind on a private stand-in for the system bus (the keep-awake peer the shell ends up with: the
private session bus has neither the desktop portal nor a session manager). A development run beside
it posts nothing."""

import os
import secrets
import signal

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from harness import IDENTIFIER, NODE, wait_for  # noqa: E402
from launch_support import QUIT_DONE, LaunchTestCase  # noqa: E402
import texts  # noqa: E402

PYTHON = "/usr/bin/python3"
DBUS = ("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus")
MOCK_IFACE = "org.freedesktop.DBus.Mock"
NOTIFICATIONS = ("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications")
LOGIND = ("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager")
WATCHER = ("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher")
WATCHER_TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "dbusmock",
                                "status_notifier_watcher.py")
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
LAUNCHER_IFACE = "com.canonical.Unity.LauncherEntry"
LAUNCHER_URI = f"application://{IDENTIFIER}.desktop"

N = texts.notify
APPROVALS_TITLE = N.kApprovalsTitle
# Two approvals, one of them delegated by 小林.
APPROVALS_BODY = N.kApprovalsBody.format(2) + N.kApprovalsDelegated.format(1, N.kOwner.format(N.kWrap.format("小林")))
ACCEPTED = texts.desktop.kAccepted.format("qv-approvals")
CLICKED = texts.desktop.kClicked.format("qv-approvals")
NOT_BUNDLED = texts.desktop.kNotBundled
POLL_FAILED_401 = texts.hub.kPollFailed.format(texts.hub.kHttp401)
POLL_FAILED = texts.prefix(texts.hub.kPollFailed)
RECOVERED = texts.hub.kPollRecovered
TOKEN_REREAD = texts.resident.kTokenReread
AWAKE_OFF_QUIT = texts.resident.kAwakeOffQuit


def answers(approvals=(), delegated=(), enabled=0, unread=1, mail=1):
    """demo-gateway.json: an overview with these approvals, `enabled` scheduled tasks, and `unread`
    results and `mail` items waiting that are not new (their lists are empty)."""
    return {"overview": {
        "counts": {"running": 0, "queued": 0},
        "sandbox": {"isolated": True},
        "pendingApprovals": len(approvals),
        "schedule": {"enabled": enabled, "unread": unread},
        "notify": {"approvals": list(approvals), "delegated": list(delegated),
                   "inbox": {"pending": mail, "items": []}},
    }}


class Bus:
    """A connection of the test's own to a private bus, as a dock or a panel would hold: method
    calls, and the signals it records in the order the bus delivered them. Signals are dispatched
    on a main context of its own, pumped whenever they are read, so nothing runs behind the test's
    back."""

    def __init__(self, address):
        self.ctx = GLib.MainContext()
        self.got = []
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        self.conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)

    def record(self, interface, member, sender=None):
        self.ctx.push_thread_default()
        try:
            self.conn.signal_subscribe(sender, interface, member, None, None, Gio.DBusSignalFlags.NONE,
                                       self._on_signal)
        finally:
            self.ctx.pop_thread_default()
        self.call(*DBUS, "GetId")  # a round trip: the match rule is in place before anything is sent

    def _on_signal(self, _conn, sender, _path, _iface, member, params):
        self.got.append((member, sender, params.unpack()))

    def events(self):
        """(member, sender, arguments) of every recorded signal so far, oldest first."""
        while self.ctx.iteration(False):
            pass
        return list(self.got)

    def call(self, dest, path, iface, method, args=None):
        ret = self.conn.call_sync(dest, path, iface, method, args, None, Gio.DBusCallFlags.NONE, 5000, None)
        return ret.unpack() if ret is not None else None

    def has_owner(self, name):
        return self.call(*DBUS, "NameHasOwner", GLib.Variant("(s)", (name,)))[0]

    def close(self):
        self.conn.close_sync(None)


class Mock:
    """One python-dbusmock server from a template on `bus`, started fresh for one test."""

    def __init__(self, desktop, bus, template, where, system=False):
        self.bus = bus
        self.name, self.path, self.iface = where
        self.proc = desktop.service([PYTHON, "-m", "dbusmock", "--system" if system else "--session",
                                     "--template", template], os.path.join(desktop.root, f"{os.path.basename(template)}.log"))
        wait_for(lambda: self.bus.has_owner(self.name), 20, step=0.1, what=f"the {template} mock on the bus")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        wait_for(lambda: not self.bus.has_owner(self.name), 10, what=f"{self.name} gone")

    def call(self, method, *args, signature=None, iface=None):
        params = GLib.Variant(f"({signature})", args) if signature else None
        return self.bus.call(self.name, self.path, iface or self.iface, method, params)

    def calls(self, method=None):
        """The arguments of every call made to the mock (of `method`), oldest first."""
        if method is None:
            return [(m, args) for _, m, args in self.call("GetCalls", iface=MOCK_IFACE)[0]]
        return [args for _, args in self.call("GetMethodCalls", method, signature="s", iface=MOCK_IFACE)[0]]

    def emit(self, member, signature, *args):
        boxed = [GLib.Variant(t, v) for t, v in zip(signature, args)]
        self.call("EmitSignal", self.iface, member, signature, boxed, signature="sssav", iface=MOCK_IFACE)


class HubTest(LaunchTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = cls.desktop
        cls.buses = []
        try:
            # Every shell of this class finds logind on this bus.
            d.env["DBUS_SYSTEM_BUS_ADDRESS"] = d.bus_daemon("system-bus")
            cls.session = Bus(d.env["DBUS_SESSION_BUS_ADDRESS"])
            cls.buses.append(cls.session)
            cls.system = Bus(d.env["DBUS_SYSTEM_BUS_ADDRESS"])
            cls.buses.append(cls.system)
            cls.session.record(LAUNCHER_IFACE, "Update")
            cls.session.record(DBUS[2], "NameOwnerChanged", sender=DBUS[0])
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for b in cls.buses:
            b.close()
        super().tearDownClass()

    def setUp(self):
        # Fresh servers per test: notification ids start at 1, no inhibitor is left over.
        self.notifications = Mock(self.desktop, self.session, "notification_daemon", NOTIFICATIONS)
        self.addCleanup(self.notifications.stop)
        self.logind = Mock(self.desktop, self.system, "logind", LOGIND, system=True)
        self.addCleanup(self.logind.stop)
        self.seen = len(self.session.events())

    # ---- what the desktop saw ----

    def badges(self):
        """(sender, count, visible) of the launcher-entry updates of this test, oldest first."""
        out = []
        for member, sender, args in self.session.events()[self.seen:]:
            if member == "Update":
                uri, props = args
                self.assertEqual(uri, LAUNCHER_URI)
                out.append((sender, props.get("count"), props.get("count-visible")))
        return out

    def wait_badge(self, count, timeout=15):
        """Waits until the latest badge update shows `count`; returns that update."""
        def latest():
            b = self.badges()
            return b[-1] if b and b[-1][1] == count else None
        return wait_for(latest, timeout, what=f"the badge at {count}; updates: {self.badges()}")

    def inhibitors(self):
        return self.logind.call("ListInhibitors")[0]

    def wait_inhibitors(self, n, timeout=15):
        wait_for(lambda: len(self.inhibitors()) == n, timeout, what=f"{n} inhibitor(s); have {self.inhibitors()}")
        return self.inhibitors()

    def count(self, shell, text, after=0):
        return sum(1 for line in shell.log_lines()[after:] if text in line)

    # ---- the cases ----

    def test_installed_copy_badge_notices_keep_awake_token_and_quit(self):
        shell = self.shell(node=NODE, bundle={}, extra_env={"QV_SKIP_DOCKER_CHECK": "1"})
        shell.demo_answers(answers(approvals=["ap-1", "ap-2"], delegated=[{"id": "ap-2", "from": "小林"}],
                                   enabled=1))
        shell.start()

        # Two approvals, one delegated by a named sender: one notification with the exact texts,
        # the badge at A + U + P = 2 + 1 + 1, the inhibitor held for the enabled scheduled task.
        shell.wait_log(ACCEPTED, timeout=45)
        notified = self.notifications.calls("Notify")
        self.assertEqual(len(notified), 1, notified)
        _, replaces, icon, title, body, actions, hints, _ = notified[0]
        self.assertEqual((title, body), (APPROVALS_TITLE, APPROVALS_BODY))
        self.assertEqual((replaces, icon, hints.get("desktop-entry")), (0, IDENTIFIER, IDENTIFIER))
        self.assertIn("default", actions[::2])
        server_id = 1  # the fresh server's first id
        _, _, visible = self.wait_badge(4)
        self.assertTrue(visible)
        held = self.wait_inhibitors(1)
        self.assertEqual((held[0][0], held[0][3]), ("idle", "block"))
        self.assertEqual(held[0][2], texts.desktop.kInhibitReason)

        # A click on the notice while the window is hidden brings the window back.
        self.desktop.request_close(shell.window)
        wait_for(lambda: not shell.viewable(), 10, what="the window hidden")
        self.notifications.emit("ActionInvoked", "us", server_id, "default")
        wait_for(shell.viewable, 10, what="the window shown by the click")
        shell.wait_log(CLICKED)

        # Approvals drop to 0 and nothing is scheduled: the notification is closed, the badge
        # lowered to U + P, the inhibitor released; nothing new is posted.
        shell.demo_answers(answers(enabled=0))
        wait_for(lambda: self.notifications.calls("CloseNotification"), 15, what="CloseNotification")
        self.assertEqual(self.notifications.calls("CloseNotification"), [[server_id]])
        self.wait_badge(2)
        self.wait_inhibitors(0)
        self.assertEqual(len(self.notifications.calls("Notify")), 1)

        # The token file is rewritten: the gateway answers 401 to the old token, the shell reads
        # the file again once, and the next poll succeeds (and takes the inhibitor again for the
        # scheduled task that is enabled now).
        with open(os.path.join(shell.data, "token")) as f:
            old_token = f.read().strip()
        new_token = secrets.token_hex(32)
        mark = len(shell.log_lines())
        shell.demo_answers(answers(enabled=1))
        write_private(os.path.join(shell.data, "token"), new_token + "\n")
        at, _ = shell.wait_log(RECOVERED, timeout=20, after=mark)
        failed = [line for line in shell.log_lines()[mark:at] if line.startswith(POLL_FAILED)]
        self.assertEqual(failed, [POLL_FAILED_401], shell.log())
        self.assertEqual(self.count(shell, TOKEN_REREAD), 1, shell.log())
        self.assertEqual(self.count(shell, TOKEN_REREAD, after=mark), 1)
        self.wait_inhibitors(1)

        # Quit: the shell itself releases the inhibitor (its line comes before the last one of the
        # quit), and the badge goes to 0 before the process (and with it its bus connection) ends.
        os.kill(shell.proc.pid, signal.SIGTERM)
        self.assertEqual(shell.wait_exit(30), 0)
        self.assertEqual(self.inhibitors(), [])
        lines = shell.log_lines()
        self.assertEqual(self.count(shell, AWAKE_OFF_QUIT), 1, shell.log())
        self.assertLess(lines.index(AWAKE_OFF_QUIT), lines.index(QUIT_DONE))
        senders = {s for s, _, _ in self.badges()}
        self.assertEqual(len(senders), 1, "the badge came from one connection")
        sender = senders.pop()
        # The bus announces a connection's end after every message it sent.
        left = ("NameOwnerChanged", DBUS[0], (sender, sender, ""))
        wait_for(lambda: left in self.session.events(), 10, what="the shell's bus connection gone")
        events = self.session.events()[self.seen:]
        before_end = [args[1]["count"] for member, _, args in events[:events.index(left)] if member == "Update"]
        self.assertEqual(before_end[-1], 0, f"badge updates before the shell left the bus: {before_end}")

        # Neither token was written to any log.
        for path in log_files(shell):
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for token in (old_token, new_token):
                self.assertNotIn(token, text, path)

    def test_status_area_item_and_a_late_notification_server(self):
        """The installed copy in a session whose panel runs but whose notification server comes
        only later: the item is in the status area with the badge's counts in its tooltip, its menu
        shows the window and quits, and the notices of the meantime arrive with the server."""
        self.notifications.stop()
        watcher = Mock(self.desktop, self.session, WATCHER_TEMPLATE, WATCHER)
        self.addCleanup(watcher.stop)
        shell = self.shell(node=NODE, bundle={}, extra_env={"QV_SKIP_DOCKER_CHECK": "1"})
        shell.demo_answers(answers(approvals=["ap-1", "ap-2"], delegated=[{"id": "ap-2", "from": "小林"}]))
        shell.start()

        # Registered under the shell's own bus name; the tooltip follows the counts (2 + 1 + 1).
        wait_for(lambda: watcher.calls("RegisterStatusNotifierItem"), 20, what="the item registered")
        (service,), = watcher.calls("RegisterStatusNotifierItem")
        shell.wait_log(texts.prefix(texts.status_area.kRegistered))

        def prop(name):
            return self.session.call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                     GLib.Variant("(ss)", (ITEM_IFACE, name)))[0]

        # This copy is not installed into the icon theme: the packed artwork stands in.
        self.assertEqual(prop("IconName"), "")
        self.assertEqual([(w, h) for w, h, _ in prop("IconPixmap")], [(n, n) for n in (16, 24, 32, 48, 64)])
        self.assertEqual(prop("Title"), "Quorvel")
        tip = texts.status_area.kTooltipCounts.format(4, 2, 1, 1)
        wait_for(lambda: prop("ToolTip")[3] == tip, 45, what=f"the tooltip {tip!r}; have {prop('ToolTip')}")
        self.wait_badge(4)

        # The notice of the two approvals waits for a notification server, which comes later.
        shell.wait_log(texts.desktop.kNoServer)
        shell.wait_log(texts.desktop.kQueued.format("qv-approvals"))
        self.notifications = Mock(self.desktop, self.session, "notification_daemon", NOTIFICATIONS)
        self.addCleanup(self.notifications.stop)
        shell.wait_log(ACCEPTED, timeout=20)
        notified = self.notifications.calls("Notify")
        self.assertEqual([(n[3], n[4]) for n in notified], [(APPROVALS_TITLE, APPROVALS_BODY)])

        # The menu through dbusmenu: "显示 Quorvel" and a click on the icon bring the hidden window
        # back; "退出" is the quit sequence.
        menu = prop("Menu")
        _, (_, _, children) = self.session.call(service, menu, MENU_IFACE, "GetLayout",
                                                GLib.Variant("(iias)", (0, -1, [])))
        entries = {props.get("label"): ident for ident, props, _ in children}
        S = texts.status_area
        self.assertEqual(list(entries), [S.kShow, texts.menu.kCheckUpdate, S.kQuit])

        def menu_click(label):
            self.session.call(service, menu, MENU_IFACE, "Event",
                              GLib.Variant("(isvu)", (entries[label], "clicked", GLib.Variant("i", 0), 0)))

        for show in (lambda: menu_click(S.kShow),
                     lambda: self.session.call(service, "/StatusNotifierItem", ITEM_IFACE, "Activate",
                                               GLib.Variant("(ii)", (0, 0)))):
            self.desktop.request_close(shell.window)
            wait_for(lambda: not shell.viewable(), 10, what="the window hidden")
            show()
            wait_for(shell.viewable, 10, what="the window shown from the status area")
        menu_click(S.kQuit)
        self.assertEqual(shell.wait_exit(30), 0)
        shell.wait_log(QUIT_DONE)

    def test_a_hibernated_window_still_gets_notices_and_a_click_brings_the_console(self):
        shell = self.shell(node=NODE, bundle={},
                           extra_env={"QV_SKIP_DOCKER_CHECK": "1", "QV_HIBERNATE_AFTER_SECS": "2"})
        shell.demo_answers(answers())
        shell.start()
        self.wait_badge(2, timeout=45)
        gateways = shell.gateway_pids()

        # Hidden long enough: the page and its web process go; the gateway and the hub stay.
        self.desktop.request_close(shell.window)
        wait_for(lambda: not shell.viewable(), 10, what="the window hidden")
        shell.wait_log(texts.window.kHibernated.format(2), timeout=20)
        wait_for(lambda: not shell.web_processes(), 10, what="the web process gone")
        self.assertEqual(shell.gateway_pids(), gateways)

        # A new approval still becomes a notice and moves the badge, and its click brings the
        # window back on the console.
        shell.demo_answers(answers(approvals=["ap-9"]))
        shell.wait_log(ACCEPTED, timeout=30)
        self.wait_badge(3)
        self.notifications.emit("ActionInvoked", "us", 1, "default")
        shell.wait_log(texts.window.kWakeConsole)
        wait_for(shell.viewable, 10, what="the window shown by the click")
        wait_for(shell.web_processes, 10, what="a web process again")

    def test_development_run_posts_no_notifications(self):
        shell = self.shell(node=NODE)
        shell.demo_answers(answers(approvals=["ap-1"]))
        shell.start()
        body = N.kApprovalsBody.format(1)
        shell.wait_log(texts.hub.kPostFailed.format("qv-approvals", body, texts.hub.kNoNotifier), timeout=45)
        self.assertEqual(self.count(shell, NOT_BUNDLED), 1, shell.log())
        # The notification server was never even asked about itself.
        self.assertEqual(self.notifications.calls(), [])


def write_private(path, text):
    """Replaces a file whole (a reader never sees half of it), keeping it private."""
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def log_files(shell):
    """The shell's and the gateway's logs, and what the shell wrote to its standard streams."""
    logs = os.path.join(shell.data, "logs")
    out = [os.path.join(logs, n) for n in os.listdir(logs)]
    out += [os.path.join(shell.home, n) for n in os.listdir(shell.home) if n.startswith("stderr-")]
    return out
