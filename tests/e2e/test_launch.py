"""From launch to the console on the real window: hand-over, title, no way back to the splash
page, the IPC self-test, and restarts of a gateway that keeps ending."""

import os
import signal
import time

from harness import both_desktops, wait_for
from launch_support import (HANDOVER_SERVED, ISOLATED, REPEATED_EXIT, SUP_READY, SUP_SPAWNED,
                            SUP_SPLASH_SET, SUP_START, TITLE_NOT_ISOLATED, LaunchTestCase)


class ConsoleTest(LaunchTestCase):
    def test_demo_gateway_reaches_the_console_and_stays_there(self):
        shell = self.shell().start()
        shell.wait_log(HANDOVER_SERVED)
        self.assert_log_order(shell, SUP_START, SUP_SPLASH_SET, SUP_SPAWNED, SUP_READY,
                              ISOLATED + "Some(false)", HANDOVER_SERVED)
        with open(os.path.join(shell.data, "token")) as f:
            token = f.read().strip()
        self.assertGreater(len(token), 16)
        self.assertNotIn(token, shell.log())
        self.assertEqual(shell.title(), TITLE_NOT_ISOLATED)

        # The console page itself got the token (through the address fragment) and used it.
        def console_overview():
            return [e for e in shell.access_log()
                    if e.get("browser") and e.get("path") == "/api/overview" and e.get("status") == 200]
        wait_for(console_overview, 10, what="the console's own overview request")
        self.assertEqual(len(shell.console_loads()), 1)

        # Every way back the page offers: the toolkit's and the primary back keys, the keyboard's
        # back key, the mouse's back button and the context menu. Behind the console lie the
        # splash page's entries; reaching one would load the console a second time.
        d, w = shell.desktop, shell.window
        x, y, width, height = shell.geometry()
        d.click(w, width // 2, height - 40)
        for keys in (["alt+Left"], ["ctrl+Left"], ["ctrl+bracketleft"], ["XF86Back"], ["BackSpace"]):
            d.key(w, *keys)
            time.sleep(0.3)
        d.click(w, width // 2, height - 40, button=8)
        d.click(w, width // 2, height - 40, button=3)
        time.sleep(0.5)
        self.assertFalse(shell.menu_open(), "a context menu opened on the console")
        d.key(w, "Escape")
        # The console keeps refreshing its overview, and was never loaded again.
        seen = len(console_overview())
        wait_for(lambda: len(console_overview()) > seen, 10, what="the console's next refresh")
        self.assertEqual(len(shell.console_loads()), 1, shell.access_log())
        self.assertEqual(shell.log().count(SUP_SPAWNED), 1)

        # After the run the token exists on disk only in the gateway's token file: not in the web
        # view's caches or storage, not in any log.
        shell.proc.send_signal(signal.SIGTERM)
        self.assertEqual(shell.wait_exit(20), 0)
        token_file = os.path.realpath(os.path.join(shell.data, "token"))
        holders = []
        for root, _, files in os.walk(shell.home):
            for name in files:
                path = os.path.join(root, name)
                if os.path.realpath(path) == token_file or os.path.islink(path):
                    continue
                try:
                    with open(path, "rb") as f:
                        if token.encode() in f.read():
                            holders.append(path)
                except OSError:
                    pass
        self.assertEqual(holders, [])

    @both_desktops
    def test_title_and_console_address_follow_the_gateway_answers(self):
        cases = [
            # (demo answers, title, isolation as logged, console receives the token)
            ({"overview": {"counts": {"running": 0, "queued": 0}, "sandbox": {"isolated": True}}},
             "Quorvel", "Some(true)", True),
            ({"overview": {"counts": {"running": 0, "queued": 0}}}, "Quorvel", "None", True),
            # Locked console: the address carries no token, so the page asks for one.
            ({"lock": {"enabled": True}}, TITLE_NOT_ISOLATED, "Some(false)", False),
        ]
        for answers, title, isolated, with_token in cases:
            with self.subTest(answers=answers):
                shell = self.shell()
                shell.demo_answers(answers)
                try:
                    self.check_console(shell, title, isolated, with_token)
                finally:
                    shell.stop()  # the next case's shell must not find this one running

    def check_console(self, shell, title, isolated, with_token):
        shell.start()
        shell.wait_log(HANDOVER_SERVED)
        self.assertIn(ISOLATED + isolated, shell.log())
        self.assertEqual(shell.title(), title)

        def browser_api():
            return [(e["path"], e["auth"]) for e in shell.access_log()
                    if e.get("browser") and e["path"].startswith("/api/")]
        wait_for(browser_api, 10, what="the console's first request")
        time.sleep(0.5)
        if with_token:
            self.assertIn(("/api/overview", True), browser_api())
        else:
            self.assertNotIn(("/api/overview", True), browser_api())
            self.assertIn(("/api/lock/status", False), browser_api())

    def test_ipc_self_test_allows_the_splash_page_and_denies_the_console(self):
        shell = self.shell(extra_env={"QV_DESKTOP_SELFTEST": "1"}).start()
        path = os.path.join(shell.data, "logs", "selftest.txt")

        def lines():
            try:
                with open(path) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []
        wait_for(lambda: len(lines()) >= 2, 20, what=f"two self-test lines; log:\n{shell.log()}")
        self.assertEqual(lines(), ["splash: ipc=ALLOWED", "console: ipc=DENIED"])
        self.assertIn(HANDOVER_SERVED, shell.log())


class RestartTest(LaunchTestCase):
    def test_fourth_end_within_a_minute_gives_up_and_retry_keeps_the_budget(self):
        # Every start becomes ready, then ends a second later.
        shell = self.shell(fake={"exit_after": 1, "code": 7}).start()
        wait_for(lambda: shell.log().count(SUP_READY) == 4, 40, step=0.2,
                 what=f"four ready gateways; log:\n{shell.log()}")
        png = shell.wait_error_on_screen(timeout=15)
        # Three restarts, then nothing more.
        time.sleep(2)
        self.assertEqual(len(shell.started_gateways()), 4, shell.log())
        self.assertEqual(shell.log().count(SUP_START), 4)
        shell.wait_no_gateway()
        # The message is followed by the last gateway's output (the fake's four lines of its
        # fourth run, in the order its two streams reached the shell), and the error offers its
        # buttons: "重试" is the filled primary one.
        first, *tail = shell.error_text(png).split("\n")
        self.assertEqual(first, REPEATED_EXIT)
        self.assertEqual(sorted(tail), sorted(shell.gateway_output(4)))
        self.assertEqual(len(tail), 4)
        self.assertTrue(shell.primary_button(png))
        # "重试" starts a new supervisor; the earlier ends still count, so the next end gives
        # up at once instead of restarting.
        seen = len(shell.log_lines())
        shell.press_page_button(0)
        shell.wait_log(SUP_START, after=seen)
        wait_for(lambda: shell.log().count(SUP_READY) == 5, 15, what="the retried gateway")
        shell.wait_error_on_screen(timeout=15)
        time.sleep(2)
        self.assertEqual(len(shell.started_gateways()), 5, shell.log())
        shell.wait_no_gateway()
