"""The main window on a real desktop: first launch, size limits and persistence, Chinese text drawn
with real glyphs, close/hide with and without full screen, a second launch, the desktop's reopen, and
exit requests."""

import json
import os
import re
import signal
import subprocess
import time
import unittest

import texts
from harness import FAKE_GATEWAY, SHELL_BIN, ActivationClient, Shell, ShellTestCase, both_desktops, make_desktop, wait_for



def line_pattern(text):
    """A log line given with {} placeholders, as a regex with one group per placeholder."""
    return re.compile("^" + re.escape(text).replace(r"\{\}", "(\\w+)") + "$")


HIDE_PLAIN = texts.window.kHidePlain
HIDE_FS_START = texts.window.kHideFsStart
HIDE_FS_DUPLICATE = texts.window.kHideDuplicate
HIDDEN_AFTER_FS = line_pattern(texts.window.kHidden)
RESHOWN = line_pattern(texts.window.kReshown)
SHOW = texts.window.kShowLine
REOPEN = texts.app.kReopenLine.replace("{flag}", "{}")
SUP_READY = texts.prefix(texts.shell.kSupReady)


class WindowTest(ShellTestCase):
    def splash_shell(self, **kw):
        """A shell whose gateway never becomes ready, so the splash page stays on screen."""
        shell, _ = self.fake_shell(QV_E2E_NEVER_READY="1", **kw)
        return shell

    def close(self, shell):
        shell.desktop.request_close(shell.window)

    @both_desktops
    def test_first_launch_size_splash_page_and_minimum(self):
        shell = self.splash_shell().start()
        x, y, w, h = shell.geometry()
        self.assertEqual((w, h), (1180, 780))

        def splash_drawn():
            png = shell.desktop.screenshot(os.path.join(shell.home, "splash.png"))
            return shell.desktop.colours_in(png, (x, y, w, h)) > 40  # the mark and its text, not a blank window
        wait_for(splash_drawn, 15, step=0.3, what="the splash page on screen")

        shell.desktop.resize(shell.window, 300, 200)
        time.sleep(0.8)
        _, _, w, h = shell.geometry()
        self.assertGreaterEqual(w, 720)
        self.assertGreaterEqual(h, 480)

    def test_chinese_text_is_drawn_with_glyphs_not_boxes(self):
        # The whole interface is Chinese: without a font that covers it, every text is boxes.
        shell, sink = self.fake_shell("glyphs.html")
        shell.start()
        report = sink.wait("glyphs")[0]
        for family, drawn in report["families"].items():
            with self.subTest(family=family):
                self.assertEqual(drawn["like_box"], [], f"drawn as the box of a missing glyph: {drawn}")
                self.assertEqual(drawn["blank"], [], f"drawn as nothing: {drawn}")
                self.assertEqual(drawn["distinct"], report["distinct_chars"], f"characters drawn alike: {drawn}")

    def test_size_and_position_survive_a_restart(self):
        shell = self.splash_shell().start()
        shell.desktop.xdotool("windowsize", shell.window, 900, 640)
        shell.desktop.xdotool("windowmove", shell.window, 140, 90)
        wait_for(lambda: shell.geometry()[2:] == (900, 640), 5, what="the new size")
        before = shell.geometry()

        def saved():
            try:
                with open(shell.state_path) as f:
                    st = json.load(f)
            except (OSError, ValueError):
                return False
            return st.get("width") == 900 and st.get("height") == 640
        wait_for(saved, 5, what="the window state file")
        shell.stop()

        again = self.splash_shell(home=shell.home).start()
        time.sleep(0.5)
        self.assertEqual(again.geometry(), before)

    @both_desktops
    def test_close_hides_and_a_second_launch_brings_it_back(self):
        shell = self.splash_shell().start()
        self.close(shell)
        shell.wait_log(HIDE_PLAIN)
        wait_for(lambda: not shell.viewable(), 5, what="the window to be hidden")
        self.assertEqual(len(shell.processes()), 1)

        second = shell.launch()
        self.assertEqual(second.wait(15), 0)
        shell.wait_log(SHOW)
        wait_for(shell.viewable, 5, what="the window to come back")
        self.assertEqual(shell.processes(), [shell.proc.pid])
        # The second copy left the bus cleanly.
        self.assertNotIn("GLib-GIO-WARNING", shell.stderr_texts()[1])

    @both_desktops
    def test_reopen_shows_the_hidden_window(self):
        shell = self.splash_shell().start()
        self.close(shell)
        wait_for(lambda: not shell.viewable(), 5, what="the window to be hidden")
        shell.activate()
        shell.wait_log(REOPEN.format("false"))
        wait_for(shell.viewable, 5, what="the window to come back")
        shell.activate()
        shell.wait_log(REOPEN.format("true"))

    def enter_fullscreen(self, shell):
        shell.desktop.set_fullscreen(shell.window, True)
        wait_for(shell.fullscreen, 5, what="full screen")

    @both_desktops
    def test_close_in_full_screen_leaves_it_first(self):
        shell, _ = self.fake_shell()
        shell.start()
        shell.wait_log(SUP_READY)
        gateway = shell.gateway_pids()
        self.enter_fullscreen(shell)
        # Two close requests in a row: the second one only notes that a wait is running.
        self.close(shell)
        self.close(shell)
        shell.wait_log(HIDE_FS_START)
        shell.wait_log(HIDE_FS_DUPLICATE)
        _, line = shell.wait_log(HIDDEN_AFTER_FS, timeout=10)
        ms, outcome = HIDDEN_AFTER_FS.match(line).groups()
        self.assertGreaterEqual(int(ms), 700)
        self.assertEqual(outcome, "Left")
        wait_for(lambda: not shell.viewable(), 5, what="the window to be hidden")
        self.assertFalse(shell.fullscreen())
        self.assertEqual(shell.gateway_pids(), gateway)  # hiding leaves the gateway running

    def test_show_during_the_wait_keeps_the_window(self):
        shell = self.splash_shell().start()
        self.enter_fullscreen(shell)
        self.close(shell)
        shell.wait_log(HIDE_FS_START)
        shell.activate()  # the desktop asks for the window while the hide still waits
        _, line = shell.wait_log(RESHOWN, timeout=10)
        self.assertGreaterEqual(int(RESHOWN.match(line).group(1)), 700)
        self.assertNotIn(texts.prefix(texts.window.kHidden), shell.log())
        time.sleep(0.5)
        self.assertTrue(shell.viewable())
        # The next close is an ordinary one again.
        self.close(shell)
        shell.wait_log(HIDE_PLAIN)

    @both_desktops
    def test_exit_requests_end_the_shell_and_its_gateway(self):
        for request in ("ctrl+q", signal.SIGTERM, signal.SIGHUP):
            with self.subTest(request=str(request)):
                shell, _ = self.fake_shell()
                shell.start()
                shell.wait_log(SUP_READY)
                gateway = shell.gateway_pids()
                self.assertEqual(len(gateway), 1)
                if isinstance(request, str):
                    shell.desktop.key(shell.window, request)
                else:
                    shell.proc.send_signal(request)
                self.assertEqual(shell.proc.wait(20), 0)
                self.assertIn(texts.shell.kQuitDone, shell.log())
                self.assertEqual(shell.gateway_pids(), [])

    def test_quit_with_running_tasks_asks_first(self):
        shell, _ = self.fake_shell(QV_E2E_BUSY="2")
        shell.start()
        shell.wait_log(SUP_READY)
        dialog = lambda: shell.desktop.run(["xdotool", "search", "--onlyvisible", "--name", "^" + texts.shell.kQuitTitle + "$"]).split()
        for key, choice in (("Escape", texts.shell.kQuitCancel), ("Return", texts.shell.kQuitConfirm)):
            shell.desktop.key(shell.window, "ctrl+q")
            shell.wait_log(texts.shell.kQuitTasks.format(2))
            found = wait_for(dialog, 10, what="the quit confirmation dialog")
            shell.desktop.key(found[0], key)
            shell.wait_log(texts.shell.kQuitChoice.format(choice))
            if choice == texts.shell.kQuitCancel:
                wait_for(lambda: not dialog(), 5, what="the dialog to close")
                self.assertIsNone(shell.proc.poll())
        self.assertEqual(shell.proc.wait(20), 0)
        self.assertEqual(shell.gateway_pids(), [])

    def test_without_a_display_the_build_fails_with_its_message(self):
        shell = self.new_shell()
        env = shell.env()
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        res = subprocess.run([SHELL_BIN], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(res.returncode, 1)
        self.assertTrue(res.stderr.startswith(texts.app.kBuildFailed), res.stderr)


def saved_state(shell):
    try:
        with open(shell.state_path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


class StateAcrossDesktopsTest(ShellTestCase):
    """One state file for X11 and Wayland sessions: Wayland tells a window neither where it is nor
    whether it is a tile, and what it writes must not mislead the next X11 session. Runs in the
    Wayland run, with an X11 desktop beside the Wayland one."""

    def setUp(self):
        super().setUp()
        if self.desktop.kind != "wayland":
            self.skipTest("needs the Wayland run")

    def splash_shell(self, desktop, home=None):
        shell, _ = self.fake_shell(QV_E2E_NEVER_READY="1", home=home)
        if desktop is not self.desktop:
            shell.desktop = desktop
        return shell

    def resize_and_wait(self, shell, width, height):
        shell.desktop.resize(shell.window, width, height)
        wait_for(lambda: (saved_state(shell) or {}).get("width") == width, 5, what=f"width {width} saved")

    @both_desktops
    def test_a_state_written_on_wayland_keeps_the_window_off_the_corner_on_x11(self):
        x11 = make_desktop(kind="x11").start()
        self.addCleanup(x11.stop)

        # First run on Wayland: the size is saved, no place (the toolkit would say 0,0).
        wl = self.splash_shell(self.desktop).start()
        self.resize_and_wait(wl, 900, 640)
        wl.stop()
        self.assertNotIn("x", saved_state(wl))

        # On X11 the window opens centred, then the user moves it.
        xs = self.splash_shell(x11, home=wl.home).start()
        x, y, w, h = xs.geometry()
        self.assertEqual((w, h), (900, 640))
        self.assertNotEqual((x, y), (0, 0))
        x11.xdotool("windowmove", xs.window, 140, 90)
        wait_for(lambda: (saved_state(xs) or {}).get("x") == 140, 5, what="the new place saved")
        placed = xs.geometry()
        xs.stop()

        # Wayland again: a new size; the place from X11 stays in the file.
        wl2 = self.splash_shell(self.desktop, home=wl.home).start()
        self.resize_and_wait(wl2, 1000, 700)
        wl2.stop()
        self.assertEqual((saved_state(wl2)["x"], saved_state(wl2)["y"]), (140, 90))

        xs2 = self.splash_shell(x11, home=wl.home).start()
        time.sleep(0.5)
        self.assertEqual(xs2.geometry(), (placed[0], placed[1], 1000, 700))

    @both_desktops
    def test_a_tile_is_not_saved_as_maximized(self):
        shell = self.splash_shell(self.desktop).start()
        # Two tiles side by side: the compositor tells GTK 3 each is "maximized".
        cover = ActivationClient(self.desktop)
        self.addCleanup(cover.close)
        self.desktop.swaymsg('[title="^activation-client$"] floating disable')
        self.desktop.command(shell.window, "floating disable")
        wait_for(lambda: shell.geometry()[2] <= 800, 5, what="the window tiled")
        shell.stop()  # the quit saves the state once more
        after = saved_state(shell)
        self.assertIsNotNone(after, f"no window state saved; exit code {shell.proc.returncode}, "
                                    f"log:\n{shell.log()[-3000:]}\nstderr: {shell.stderr_texts()}")
        self.assertFalse(after["maximized"], after)
        self.assertEqual((after["width"], after["height"]), (1180, 780), "a tile's size is not the window's own")


class NoSessionBusTest(ShellTestCase):
    """Without a session bus, a lock file and a local socket keep the shell single."""

    dbus = False

    def test_second_launch_hands_over_through_the_socket(self):
        shell, _ = self.fake_shell(QV_E2E_NEVER_READY="1")
        shell.start()
        shell.desktop.request_close(shell.window)
        wait_for(lambda: not shell.viewable(), 5, what="the window to be hidden")
        second = shell.launch()
        self.assertEqual(second.wait(15), 0)
        shell.wait_log(SHOW)
        wait_for(shell.viewable, 5, what="the window to come back")
        self.assertEqual(shell.processes(), [shell.proc.pid])
        self.assertNotIn("GLib-GIO-WARNING", shell.stderr_texts()[1])


if __name__ == "__main__":
    unittest.main()
