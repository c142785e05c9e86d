"""Bringing a covered window to the front for the desktop: a second launch from a launcher that
passes its token (under either of its names), and a click on a notification with the token the
notification server hands on. On Wayland a window takes the focus only with a token the compositor
handed out; on X11 the server's time is what counts. The token comes from a focused client that
covers the screen, as the launcher or the notification server would be."""

import texts
from harness import NODE, ActivationClient, ShellTestCase, both_desktops, wait_for
from launch_support import WINDOW_STAGE, LaunchTestCase
from test_hub import ACCEPTED, CLICKED, NOTIFICATIONS, Bus, Mock, answers

UNREGISTER_WARNING = "did not unregister from D-Bus"


class LauncherTokenTest(ShellTestCase):
    @both_desktops
    def test_second_launch_with_a_launcher_token_brings_the_covered_window_forward(self):
        cases = [("XDG_ACTIVATION_TOKEN", True), ("DESKTOP_STARTUP_ID", True)]
        if self.desktop.kind == "wayland":
            cases.append((None, False))  # a launch from a terminal: Wayland keeps the focus where it is
        for name, raised in cases:
            with self.subTest(token=name):
                shell, _ = self.fake_shell(QV_E2E_NEVER_READY="1")
                shell.start()
                wait_for(shell.focused, 10, what="the new window focused")
                cover = ActivationClient(self.desktop)
                try:
                    wait_for(lambda: not shell.focused(), 10, what="the window covered")
                    if name:
                        shell.extra_env[name] = cover.token
                    second = shell.launch()
                    shell.extra_env.pop(name, None)
                    self.assertEqual(second.wait(15), 0)
                    if raised:
                        wait_for(shell.focused, 10, what="the window brought forward")
                    else:
                        shell.wait_log(texts.window.kShowLine)
                        self.assertFalse(wait_quietly(shell.focused, 2))
                    for text in shell.stderr_texts():
                        self.assertNotIn(UNREGISTER_WARNING, text)
                finally:
                    cover.close()
                    shell.stop()


class SecondLaunchTest(LaunchTestCase):
    def test_a_second_launch_hands_over_without_loading_the_window_stage(self):
        shell = self.shell(fake={}, extra_env={"QV_E2E_NEVER_READY": "1"})
        shell.start()
        shell.extra_env["LD_DEBUG"] = "files"  # the loader reports every library it loads
        second = shell.launch()
        shell.extra_env.pop("LD_DEBUG")
        self.assertEqual(second.wait(15), 0)
        shell.wait_log(texts.window.kShowLine)
        loaded = shell.stderr_texts()[1]
        self.assertIn("libgio-2.0", loaded)
        for library in ("libgtk-3", "libwebkit2gtk", WINDOW_STAGE):
            self.assertNotIn(library, loaded)


class NotificationTokenTest(LaunchTestCase):
    def setUp(self):
        super().setUp()
        self.session = Bus(self.desktop.env["DBUS_SESSION_BUS_ADDRESS"])
        self.addCleanup(self.session.close)
        self.notifications = Mock(self.desktop, self.session, "notification_daemon", NOTIFICATIONS)
        self.addCleanup(self.notifications.stop)

    @both_desktops
    def test_a_click_with_the_servers_token_brings_the_covered_window_forward(self):
        shell = self.shell(node=NODE, bundle={}, extra_env={"QV_SKIP_DOCKER_CHECK": "1"})
        shell.demo_answers(answers(approvals=["ap-1"]))
        shell.start()
        shell.wait_log(ACCEPTED, timeout=45)
        server_id = 1  # the fresh server's first id
        cover = ActivationClient(self.desktop)
        self.addCleanup(cover.close)
        wait_for(lambda: not shell.focused(), 10, what="the window covered")
        # The server's order: the token, then the action it belongs to.
        self.notifications.emit("ActivationToken", "us", server_id, cover.token)
        self.notifications.emit("ActionInvoked", "us", server_id, "default")
        shell.wait_log(CLICKED)
        wait_for(shell.focused, 10, what="the window brought forward by the click")


def wait_quietly(pred, timeout):
    """True as soon as `pred` holds within `timeout` seconds, else False."""
    try:
        return bool(wait_for(pred, timeout))
    except AssertionError:
        return False
