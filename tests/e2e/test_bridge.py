"""The page bridge: the splash page may call the shell's commands, nothing else in the window may."""

import os
import time
import unittest

from harness import ShellTestCase, wait_for, written
import texts

SPLASH_TOOK_CONSOLE = texts.shell.kHandoverServed


class BridgeTest(ShellTestCase):
    def start(self, console, **env):
        shell, self.sink = self.fake_shell(console, **env)
        return shell.start()

    def test_selftest_splash_allowed_console_denied(self):
        shell = self.start("console.html", QV_DESKTOP_SELFTEST="1")
        path = os.path.join(shell.data, "logs", "selftest.txt")
        def both_lines():
            try:
                with open(path, encoding="utf-8") as f:
                    text = f.read()
            except FileNotFoundError:
                return None
            return text if "console:" in text else None

        text = wait_for(both_lines, 30, what="both self-test lines")
        self.assertIn("splash: ipc=ALLOWED", text)
        self.assertIn("console: ipc=DENIED", text)
        # The splash page fetched the console address itself through the bridge.
        shell.wait_log(SPLASH_TOOK_CONSOLE)

    def test_selftest_asks_the_console_itself_even_when_it_is_slow(self):
        # The console page comes 5 s late: meanwhile the splash page is still on screen and would
        # answer "ALLOWED" for it. A console that never comes in time is reported as undetermined.
        for delay, want in (("5", "console: ipc=DENIED"), ("30", "console: ipc=UNDETERMINED")):
            with self.subTest(delay=delay):
                shell = self.start("console.html", QV_DESKTOP_SELFTEST="1", QV_E2E_SLOW_CONSOLE=delay)
                path = os.path.join(shell.data, "logs", "selftest.txt")

                def console_line():
                    try:
                        with open(path, encoding="utf-8") as f:
                            return [l for l in f.read().splitlines() if l.startswith("console:")]
                    except FileNotFoundError:
                        return None
                self.assertEqual(wait_for(console_line, 40, what="the console's self-test line"), [want])
                shell.stop()

    def test_console_and_its_frames_are_refused_everything(self):
        shell = self.start("bridge.html")
        top = self.sink.wait("top")[0]
        for name in ("ping", "console_target", "retry_start", "open_logs", "docker_open", "docker_recheck",
                     "docker_continue", "no_such_command"):
            self.assertTrue(top[name].startswith("DENIED"), f"{name}: {top[name]}")
        self.assertFalse(top["handler"], "the native channel is visible in the page's world")
        self.assertFalse(top["forged_answered"], "a forged request event was answered")
        frame = self.sink.wait("frame")[0]
        self.assertTrue(frame["own"].startswith("DENIED"), frame)
        self.assertTrue(frame["via_parent"].startswith("DENIED"), frame)
        # Nothing the console asked for happened.
        self.assertNotIn(texts.prefix(texts.docker.kLogOpen), shell.log())

    def test_calls_during_navigation_back_to_splash_are_refused(self):
        shell = self.start("storm.html")
        self.sink.wait("storm-started")
        # The gateway ended; the shell takes the window back to the splash page while the console
        # page keeps calling, and the splash page then hands the window to the new console again.
        # The last report is sent from pagehide, when the splash page is already committing.
        wait_for(lambda: any(r["when"] == "pagehide" for r in self.sink.of("storm")), 20, what="the pagehide report")
        for storm in self.sink.of("storm"):
            self.assertEqual(storm["allowed"], 0, storm)
            self.assertGreater(storm["denied"], 100, storm)
            self.assertEqual(storm["other"], 0, storm)
        first, _ = shell.wait_log(SPLASH_TOOK_CONSOLE)
        restarted, _ = shell.wait_log(texts.shell.kSupStart, after=first)
        shell.wait_log(SPLASH_TOOK_CONSOLE, after=restarted, timeout=30)


class SplashButtonsTest(ShellTestCase):
    def test_retry_and_open_logs_from_the_error_page(self):
        # A runtime that fails at once leaves the splash page with its error buttons.
        shell = self.new_shell(node="/bin/false")
        record = os.path.join(shell.home, "opened.txt")
        self.install_folder_handler(shell, record)
        shell.start()
        first, _ = shell.wait_log(texts.prefix(texts.shell.kSupReadyFailed))
        time.sleep(0.5)
        # Keyboard: the first button is "重试", the second "打开日志".
        shell.desktop.click(shell.window, 5, shell.page_top() + 5)
        shell.desktop.key(shell.window, "Tab")
        shell.desktop.key(shell.window, "Return")
        shell.wait_log(texts.shell.kSupStart, after=first + 1)
        shell.wait_log(texts.prefix(texts.shell.kSupReadyFailed), after=first + 1)
        time.sleep(0.5)
        shell.desktop.click(shell.window, 5, shell.page_top() + 5)  # keyboard focus starts again from the top
        shell.desktop.key(shell.window, "Tab")
        shell.desktop.key(shell.window, "Tab")
        shell.desktop.key(shell.window, "Return")
        opened = wait_for(lambda: written(record), 10, what="the logs folder handed to the desktop")
        self.assertEqual(opened.removeprefix("file://"), os.path.join(shell.data, "logs"))

    @staticmethod
    def install_folder_handler(shell, record):
        """A desktop entry that is the default handler for folders and records what it was given."""
        script = os.path.join(shell.home, "record-open.sh")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
        os.chmod(script, 0o755)
        apps = os.path.join(shell.home, "share", "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "qv-test-files.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test Files\n"
                    f"Exec={script} %u\nMimeType=inode/directory;\nNoDisplay=true\n")
        with open(os.path.join(shell.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ninode/directory=qv-test-files.desktop\n")


if __name__ == "__main__":
    unittest.main()
