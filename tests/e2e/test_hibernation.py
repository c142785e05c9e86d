"""A hidden window costs next to nothing: after a (here shortened) delay its page and web process
are released while the gateway keeps running; the next show brings the console back directly. Never
while the window is in full screen or a dialog of ours is open."""

import re

import texts
from harness import ShellTestCase, both_desktops, wait_for

AFTER = 2  # seconds hidden before the page is released
HIBERNATED = texts.window.kHibernated.format(AFTER)
WAKE_CONSOLE = texts.window.kWakeConsole
WAKE_SPLASH = texts.window.kWakeSplash
HIBERNATE_DIALOG = texts.window.kHibernateDialog
HIBERNATE_FULL_SCREEN = texts.window.kHibernateFullScreen
HANDOVER_SERVED = texts.shell.kHandoverServed
LOAD_FINISHED = re.compile(r"load finished (\S+)")


class HibernationTest(ShellTestCase):
    def resident_shell(self, **env):
        shell, sink = self.fake_shell(console="resident.html", QV_HIBERNATE_AFTER_SECS=str(AFTER),
                                      G_MESSAGES_DEBUG="quorvel", **env)
        shell.start()
        shell.wait_log(HANDOVER_SERVED)
        sink.wait("loaded")
        return shell, sink

    def hide(self, shell):
        shell.desktop.request_close(shell.window)
        wait_for(lambda: not shell.viewable(), 10, what="the window hidden")

    @both_desktops
    def test_a_hidden_window_releases_its_page_and_a_show_brings_the_console_back(self):
        shell, sink = self.resident_shell()
        self.assertEqual(sink.of("loaded")[0]["state"], "visible")
        web = shell.web_processes()
        self.assertTrue(web, "no web process while shown")
        gateways = shell.gateway_pids()

        # Hidden: the page is told so (a console that respects it stops polling), then released.
        self.hide(shell)
        self.assertEqual(sink.wait("visibility")[-1]["state"], "hidden")
        shell.wait_log(HIBERNATED, timeout=AFTER + 15)
        sink.wait("pagehide")
        wait_for(lambda: not shell.web_processes(), 10, what="the web process gone")
        self.assertEqual(shell.gateway_pids(), gateways, "the gateway keeps running")

        # Shown again (a second launch, as from the launcher): the console itself comes back,
        # with its token, and the splash page is never loaded in between.
        loads_before = len(LOAD_FINISHED.findall(shell.stderr_texts()[0]))
        second = shell.launch()
        self.assertEqual(second.wait(15), 0)
        at, _ = shell.wait_log(WAKE_CONSOLE)
        wait_for(shell.viewable, 10, what="the window back")
        reloaded = sink.wait("loaded", count=2)[-1]
        self.assertIn("#token=", reloaded["url"])
        # It loaded before the window came back (the show waits for it), and is told when it did.
        wait_for(lambda: sink.of("visibility")[-1]["state"] == "visible", 10, what="the page told it is visible")
        after = LOAD_FINISHED.findall(shell.stderr_texts()[0])[loads_before:]
        self.assertTrue(after, "no load after the wake")
        self.assertTrue(all(u.startswith("http://127.0.0.1:") for u in after), after)
        self.assertNotIn(WAKE_SPLASH, shell.log_lines()[at:])
        self.assertTrue(shell.web_processes())

        # Hidden again: released again, and a second wake works as well.
        self.hide(shell)
        shell.wait_log(HIBERNATED, timeout=AFTER + 15, after=at + 1)
        shell.activate()
        shell.wait_log(WAKE_CONSOLE, after=at + 1)
        sink.wait("loaded", count=3)

    @both_desktops
    def test_a_window_in_full_screen_is_never_released(self):
        shell, _ = self.resident_shell()
        shell.desktop.set_fullscreen(shell.window, True)
        wait_for(shell.fullscreen, 5, what="full screen")
        # The menu's Hide hides the window as it is, in full screen.
        shell.activate_action("qv-hide")
        wait_for(lambda: not shell.viewable(), 10, what="the window hidden")
        shell.wait_log(HIBERNATE_FULL_SCREEN, timeout=AFTER + 15)
        self.assertNotIn(HIBERNATED, shell.log_lines())
        self.assertTrue(shell.web_processes())

    def test_no_release_while_a_dialog_is_open(self):
        shell, _ = self.resident_shell()
        # A development run refuses the login item with an error dialog, over the window.
        shell.activate_action("menu-login-item")
        dialog = shell.desktop.dialog(texts.login.kDialogTitle, timeout=15)
        self.assertTrue(dialog)
        # The window's close button waits for the dialog; the menu's Hide does not.
        shell.activate_action("qv-hide")
        wait_for(lambda: not shell.viewable(), 10, what="the window hidden")
        shell.wait_log(HIBERNATE_DIALOG, timeout=AFTER + 15)
        self.assertNotIn(HIBERNATED, shell.log_lines())
        self.assertTrue(shell.web_processes())
