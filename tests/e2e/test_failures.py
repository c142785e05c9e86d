"""Gateway start failures on the real window: each shows its text in the error state with the
retry and open-logs buttons, leaves no gateway behind, and "重试" starts again."""

import os
import re
import shutil
import signal

from harness import BUILD_DIR, FAKE_GATEWAY, Desktop, pid_alive, wait_for
from launch_support import (BY_SIGNAL, EXIT_BEFORE_READY, HANDOVER_SERVED, MISSING_PART, NO_TOKEN,
                            NOT_READY_IN_TIME, PART_NODE, PART_SCRIPT, SPAWN_ERROR, SUP_READY,
                            SUP_READY_FAILED, SUP_RESOLVE_FAILED, SUP_SPAWN_FAILED, SUP_START, WINDOW_STAGE,
                            LaunchShell, LaunchTestCase)
import texts

# The installed layout turns the Docker gate on; these cases are not about it.
NO_GATE = {"QV_SKIP_DOCKER_CHECK": "1"}


def header(template, value):
    """The first line of a message whose second placeholder is the output tail."""
    return template.split("\n")[0].format(value)


class StartFailureTest(LaunchTestCase):
    def check_failure(self, shell, prefix, message, output_run=None, timeout=15):
        """The start failed with `message`: logged after `prefix`, and shown as the page's error
        text, followed by the fake gateway's lines of its `output_run`-th start when given (in the
        order its two streams reached the shell)."""
        shell.wait_log(prefix + message, timeout=timeout)
        png = shell.wait_error_on_screen()
        first, *tail = shell.error_text(png).split("\n")
        self.assertEqual(first, message)
        if output_run is None:
            self.assertEqual(tail, [])
        else:
            self.assertEqual(sorted(tail), sorted(shell.gateway_output(output_run)))
            self.assertTrue(tail)
        # "重试" is the filled primary button beside the message.
        self.assertTrue(shell.primary_button(png), "no retry button")
        shell.wait_no_gateway()
        self.assertEqual(shell.log().count(SUP_START), 1, "a failed start was retried by itself")

    def test_every_start_failure_shows_its_text(self):
        # The readiness time-out takes 45 s: it runs on a desktop of its own meanwhile.
        slow_desktop = Desktop().start()
        self.addCleanup(slow_desktop.stop)
        slow = LaunchShell(slow_desktop, fake={"mode": "silent"})
        self.addCleanup(slow.stop)
        slow.start()

        def script_missing():
            s = self.shell(bundle={"script": False}, extra_env=NO_GATE)
            path = os.path.join(s.bundle, "Contents", "Resources", "quorvel", "apps", "gateway", "bin", "qv.ts")
            return s, SUP_RESOLVE_FAILED, MISSING_PART.format(PART_SCRIPT, path), None

        def runtime_missing():
            s = self.shell(bundle={"node": None}, extra_env=NO_GATE)
            path = os.path.join(s.bundle, "Contents", "MacOS", "node")
            return s, SUP_RESOLVE_FAILED, MISSING_PART.format(PART_NODE, path), None

        def runtime_not_executable():
            s = self.shell(bundle={"node_mode": 0o644}, extra_env=NO_GATE)
            path = os.path.join(s.bundle, "Contents", "MacOS", "node")
            return s, SUP_SPAWN_FAILED, SPAWN_ERROR.format(path, os.strerror(13)), None

        # Exits before it is ready: the code, or the word for a signal, then its three lines.
        def exits_with_code():
            s = self.shell(fake={"mode": "exit", "code": 3})
            return s, SUP_READY_FAILED, header(EXIT_BEFORE_READY, 3), 1

        def killed_by_signal():
            s = self.shell(fake={"mode": "signal"})
            return s, SUP_READY_FAILED, header(EXIT_BEFORE_READY, BY_SIGNAL), 1

        def token_missing():
            s = self.shell(fake={"mode": "no-token"})
            return s, SUP_READY_FAILED, NO_TOKEN.format(os.strerror(2)), None

        def token_unreadable():
            s = self.shell(fake={"mode": "no-token", "token_dir": True})
            # A token path that is not a regular file is refused without being opened.
            return s, SUP_READY_FAILED, NO_TOKEN.format(texts.files.kNotRegular), None

        for case in (script_missing, runtime_missing, runtime_not_executable, exits_with_code,
                     killed_by_signal, token_missing, token_unreadable):
            with self.subTest(case.__name__):
                shell, prefix, message, output_run = case()
                try:
                    shell.start()
                    self.check_failure(shell, prefix, message, output_run)
                finally:
                    shell.stop()  # the next case's shell must not find this one running

        # The silent gateway: given up after 45 s, stopped, its two lines shown.
        self.check_failure(slow, SUP_READY_FAILED, header(NOT_READY_IN_TIME, 45), 1, timeout=60)
        started = slow.started_gateways()
        self.assertEqual(len(started), 1)

    def test_a_crashed_web_process_comes_back_with_the_error_and_its_buttons(self):
        shell = self.shell(fake={"mode": "exit", "code": 3}).start()
        message = header(EXIT_BEFORE_READY, 3)
        self.check_failure(shell, SUP_READY_FAILED, message, 1)
        crashed = shell.web_processes()
        self.assertTrue(crashed, "no web process found")
        seen = len(shell.log_lines())
        for pid in crashed:
            os.kill(pid, signal.SIGKILL)
        shell.wait_log(texts.window.kWebProcessCrashed, after=seen)
        wait_for(lambda: set(shell.web_processes()) - set(crashed), 15, what="a new web process")
        # The page came back on the error, not on the bare splash page's "starting" state.
        png = shell.wait_error_on_screen(timeout=15)
        self.assertEqual(shell.error_text(png).split("\n")[0], message)
        self.assertTrue(shell.primary_button(png), "no retry button after the crash")
        self.assertEqual(shell.log().count(SUP_START), 1)

    def test_retry_starts_a_new_supervisor(self):
        shell = self.shell(fake={"runs": [{"mode": "exit", "code": 3}, {"mode": "ready"}]}).start()
        self.check_failure(shell, SUP_READY_FAILED, header(EXIT_BEFORE_READY, 3), 1)

        seen = len(shell.log_lines())
        shell.press_page_button(0)
        shell.wait_log(SUP_READY, after=seen)
        shell.wait_log(HANDOVER_SERVED, after=seen)
        self.assertEqual(shell.log().count(SUP_START), 2)
        self.assertEqual(len(shell.started_gateways()), 2)
        with open(os.path.join(shell.data, "fake-gateway-starts")) as f:
            live = int(f.read().split()[-3])
        self.assertEqual(shell.gateway_group_members(), [live])
        self.assertFalse(re.search(r"fake-token", shell.log()))


class WindowStageTest(LaunchTestCase):
    def test_without_its_window_stage_the_shell_says_so_and_leaves_no_gateway(self):
        """The library beside the executable is missing, or loads (slowly, while the first stage
        starts the gateway) without its entry: the error names it, the shell ends with 1, and a
        gateway it started is stopped before that."""
        slow = os.path.join(BUILD_DIR, "tests", "libslow_window_stage.so")
        for i, case in enumerate(("missing", "no entry")):
            with self.subTest(case):
                # The runtime notes each start's process id, then runs the fake gateway.
                node = os.path.join(self.desktop.root, f"node-{i}")
                with open(node, "w") as f:
                    f.write(f'#!/bin/sh\necho $$ >> "$QV_DATA_DIR/gateway-pids"\nexec {FAKE_GATEWAY} "$@"\n')
                os.chmod(node, 0o755)
                shell = self.shell(fake={}, bundle={}, extra_env=NO_GATE, node=node)
                stage = os.path.join(shell.bundle, "Contents", "MacOS", WINDOW_STAGE)
                os.remove(stage)
                if case == "no entry":
                    shutil.copy(slow, stage)
                shell.start(wait_window=False)
                self.assertEqual(shell.wait_exit(30), 1)
                err = shell.stderr_texts()[0]
                self.assertIn(f"{texts.app.kBuildFailed}: ", err)
                self.assertIn(texts.app.kWindowStageFailed.split("{")[0] + stage, err)
                try:
                    with open(os.path.join(shell.data, "gateway-pids")) as f:
                        pids = [int(line) for line in f if line.strip()]
                except FileNotFoundError:
                    pids = []
                if case == "no entry":
                    self.assertEqual(len(pids), 1, err)
                for pid in pids:
                    self.assertFalse(pid_alive(pid), f"gateway {pid} outlived the shell")
