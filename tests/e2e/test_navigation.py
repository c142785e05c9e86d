"""Navigation lock-down in the real web view: the veto, history traversal and the guard script."""

import os
import time
import unittest

from harness import ShellTestCase, wait_for
import texts


class VetoTest(ShellTestCase):
    def test_refused_addresses_leave_the_page_in_place(self):
        shell, sink = self.fake_shell("navigation.html")
        shell.start()
        attempts = sink.wait("ready")[0]["attempts"]
        for i in range(attempts):
            shell.desktop.click(shell.window, 400, shell.page_top() + 300)
            report = sink.wait("still-here", count=i + 1)[i]
            self.assertTrue(report["url"].startswith("http://127.0.0.1:"), report)
            self.assertIn("#token=", report["url"], report)
        self.assertEqual(sink.of("landed"), [], "a refused address was loaded")
        # An allowed address on the console's own origin loads.
        shell.desktop.click(shell.window, 400, shell.page_top() + 300)
        sink.wait("landed")
        # ... and so does about:blank: the window then shows an empty page.
        shell.desktop.click(shell.window, 400, shell.page_top() + 300)
        x, y, w, h = shell.page_geometry()

        def blank():
            png = shell.desktop.screenshot(os.path.join(shell.home, "blank.png"))
            return shell.desktop.colours_in(png, (x + 10, y + 10, w - 20, h - 20)) == 1
        wait_for(blank, 10, step=0.3, what="about:blank on screen")

    def test_status_fragments_of_the_splash_page_are_allowed(self):
        # A runtime that fails at once: the shell shows the error on the splash page through a new
        # fragment of the splash address (red text and the retry buttons).
        shell = self.new_shell(node="/bin/false")
        shell.start()
        shell.wait_log(texts.prefix(texts.shell.kSupReadyFailed))
        x, y, w, h = shell.geometry()

        def red_text():
            png = shell.desktop.screenshot(os.path.join(shell.home, "error.png"))
            return shell.desktop.share_of_colour(png, (x, y, w, h), "#dc2626") > 0.00003
        wait_for(red_text, 10, step=0.3, what="the error status on the splash page")


class HistoryTest(ShellTestCase):
    def test_no_traversal_back_across_documents(self):
        shell, sink = self.fake_shell("back.html")
        shell.start()
        sink.wait("still-here")
        time.sleep(0.5)
        self.assertEqual([s["search"] for s in sink.of("shown")], ["", "?second"], sink.reports)
        self.assertEqual(shell.log().count(texts.shell.kHandoverServed), 1)

    def test_in_page_history_still_works(self):
        shell, sink = self.fake_shell("spa.html")
        shell.start()
        done = sink.wait("done")[0]
        self.assertEqual(len(sink.of("popstate")), 3, sink.reports)
        self.assertTrue(done["url"].endswith("#token=e2e-token-0123456789"), done)


class GuardTest(ShellTestCase):
    FIELD = (170, 35)
    LINK = (170, 150)
    EMPTY = (700, 450)

    def setUp(self):
        self.shell, self.sink = self.fake_shell("guard.html")
        self.shell.start()
        # The places above are in the page, which begins below the menu bar.
        top = self.shell.page_top()
        self.FIELD, self.LINK, self.EMPTY = ((x, y + top) for x, y in (self.FIELD, self.LINK, self.EMPTY))
        self.sink.wait("shown")
        self.d = self.shell.desktop
        self.w = self.shell.window

    def quiet(self, seconds=0.6):
        time.sleep(seconds)

    def test_no_way_back_from_keys_and_side_buttons(self):
        self.d.click(self.w, *self.LINK)
        self.sink.wait("shown", count=2)
        self.assertEqual(self.sink.of("shown")[1]["page"], "/pages/second.html")
        self.d.click(self.w, *self.EMPTY)
        for attempt in (lambda: self.d.click(self.w, *self.EMPTY, button=8),
                        lambda: self.d.click(self.w, *self.EMPTY, button=9),
                        lambda: self.d.key(self.w, "alt+Left"),
                        lambda: self.d.key(self.w, "ctrl+bracketleft"),
                        lambda: self.d.key(self.w, "ctrl+Left"),
                        lambda: self.d.key(self.w, "XF86Back"),
                        lambda: self.d.key(self.w, "BackSpace")):
            attempt()
        self.quiet(1.0)
        self.assertEqual(len(self.sink.of("shown")), 2, self.sink.reports)
        keys = {(k["key"], k["ctrl"], k["alt"]): k["prevented"] for k in self.sink.of("key")}
        # [ with Ctrl is swallowed before the page; arrows with Ctrl or Alt reach it, defused.
        self.assertNotIn(("[", True, False), keys)
        self.assertTrue(keys[("ArrowLeft", True, False)])
        self.assertTrue(keys[("ArrowLeft", False, True)])
        self.assertNotIn("BrowserBack", [k[0] for k in keys])
        # Side buttons never reach the page (not even as the primary-button clicks the view makes of them).
        self.assertEqual([m for m in self.sink.of("mouse") if m["button"] != 0], [])
        downs = [m for m in self.sink.of("mouse") if m["type"] == "mousedown" and m["page"] == "/pages/second.html"]
        self.assertEqual(len(downs), 1, downs)

    def test_ctrl_left_moves_the_caret_in_a_text_field(self):
        self.d.click(self.w, *self.FIELD)
        self.d.key(self.w, "End")
        self.d.key(self.w, "ctrl+Left")
        caret = wait_for(lambda: [c for c in self.sink.of("caret") if c["key"] == "ArrowLeft"], 5)[0]
        self.assertEqual(caret["start"], len("hello "))
        self.d.key(self.w, "ctrl+bracketleft")
        self.quiet()
        self.assertEqual(len(self.sink.of("shown")), 1)

    def test_context_menu_only_on_text(self):
        self.d.click(self.w, *self.EMPTY, button=3)
        self.quiet()
        self.assertFalse(self.shell.menu_open())
        self.d.click(self.w, *self.FIELD, button=3)
        wait_for(self.shell.menu_open, 5, what="the text field's context menu")
        self.d.xdotool("key", "Escape")
        wait_for(lambda: not self.shell.menu_open(), 5, what="the menu to close")
        menus = {m["target"]: m["prevented"] for m in self.sink.of("contextmenu")}
        self.assertEqual(menus, {"html": True, "field": False})


if __name__ == "__main__":
    unittest.main()
