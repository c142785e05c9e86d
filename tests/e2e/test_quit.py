"""The quit sequence on the real window: no tasks, the confirmation dialog, repeated requests, a
quit before readiness, a gateway that ignores the end of its input, and a shell that is killed."""

import json
import os
import signal
import time

from harness import guardians_of, pid_alive, wait_for, written
from launch_support import (HANDOVER_SERVED, QUIT_CANCEL, QUIT_CHOICE, QUIT_CONFIRM, QUIT_DONE,
                            QUIT_DUPLICATE, QUIT_TASKS, SUP_READY, SUP_SPAWNED, LaunchTestCase)
import texts

QUIT_DISMISSED = texts.shell.kQuitDismissed
BUSY = {"overview": {"counts": {"running": 2, "queued": 1}, "sandbox": {"isolated": True}}}


def quit_by_signal(shell):
    shell.proc.send_signal(signal.SIGTERM)


def quit_by_keys(shell):
    shell.desktop.key(shell.window, "ctrl+q")


class QuitTest(LaunchTestCase):
    def gateway_log(self, shell):
        with open(os.path.join(shell.data, "logs", "gateway.log"), encoding="utf-8") as f:
            return f.read()

    def assert_ended_cleanly(self, shell):
        self.assertEqual(shell.wait_exit(10), 0)
        self.assertEqual(shell.log_lines()[-1], QUIT_DONE)
        # The demo gateway left because its input ended, not because it was killed.
        self.assertIn("input closed, shutting down", self.gateway_log(shell))
        shell.wait_no_gateway(timeout=2)

    def test_quit_without_tasks_ends_shell_and_gateway(self):
        for how in (quit_by_signal, quit_by_keys):
            with self.subTest(how.__name__):
                shell = self.shell().start()
                shell.wait_log(HANDOVER_SERVED)
                guardians = guardians_of(shell.proc.pid)
                self.assertEqual(len(guardians), 1, "one guardian beside the shell")
                how(shell)
                self.assert_ended_cleanly(shell)
                self.assertNotIn(QUIT_TASKS.split("{}")[0], shell.log())
                # Nothing was left for the guardian to end: it leaves with the shell.
                wait_for(lambda: not pid_alive(guardians[0]), 5, what="the guardian gone")

    def test_running_tasks_ask_first(self):
        shell = self.shell()
        shell.demo_answers(BUSY)
        shell.start()
        shell.wait_log(HANDOVER_SERVED)

        quit_by_signal(shell)
        shell.wait_log(QUIT_TASKS.format(3))
        shell.answer_dialog(QUIT_CANCEL)
        shell.wait_log(QUIT_CHOICE.format(QUIT_CANCEL))
        time.sleep(1)
        self.assertIsNone(shell.proc.poll(), "the shell ended after 取消")
        self.assertTrue(all(pid_alive(p) for p in shell.started_gateways()))

        # A later quit asks again; "退出" ends both.
        seen = len(shell.log_lines())
        quit_by_keys(shell)
        shell.wait_log(QUIT_TASKS.format(3), after=seen)
        shell.answer_dialog(QUIT_CONFIRM)
        shell.wait_log(QUIT_CHOICE.format(QUIT_CONFIRM), after=seen)
        self.assert_ended_cleanly(shell)

    def test_two_quick_quits_show_one_dialog(self):
        shell = self.shell()
        shell.demo_answers(BUSY)
        shell.start()
        shell.wait_log(HANDOVER_SERVED)
        # The second request comes while the first one's dialog is open. (Two signals sent at
        # once reach the shell as one, and a second Ctrl+Q goes to the modal dialog.)
        quit_by_keys(shell)
        shell.wait_log(QUIT_TASKS.format(3))
        quit_by_signal(shell)
        shell.wait_log(QUIT_DUPLICATE)
        shell.dialog()
        time.sleep(0.5)
        self.assertEqual(len(shell.dialogs()), 1)
        self.assertEqual(shell.log().count(QUIT_TASKS.format(3)), 1)
        shell.answer_dialog(QUIT_CONFIRM)
        self.assert_ended_cleanly(shell)

    def test_a_signal_ends_the_shell_while_a_message_waits_for_its_answer(self):
        # A development run cannot open at login: the menu's entry says so in a message that
        # nobody answers.
        shell = self.shell().start()
        shell.wait_log(HANDOVER_SERVED)
        shell.activate_action("menu-login-item")
        shell.desktop.dialog(texts.login.kDialogTitle, timeout=20)
        quit_by_signal(shell)
        self.assert_ended_cleanly(shell)

    def test_the_end_of_the_session_quits_without_the_question(self):
        # The session bus goes away (as at logout) with tasks running: with the question open it is
        # dismissed, without one none is asked; either way the gateway gets its graceful stop. Each
        # shell has a bus of its own, so the desktop's stays for the other tests.
        for question_open in (True, False):
            with self.subTest(question_open=question_open):
                name = f"session-{int(question_open)}"
                address = self.desktop.bus_daemon(name)
                shell = self.shell(extra_env={"DBUS_SESSION_BUS_ADDRESS": address})
                shell.demo_answers(BUSY)
                shell.start()
                shell.wait_log(HANDOVER_SERVED)
                if question_open:
                    quit_by_keys(shell)
                    shell.wait_log(QUIT_TASKS.format(3))
                    shell.dialog()
                bus = self.desktop.buses[name]
                bus.kill()
                bus.wait()
                shell.wait_log(texts.shell.kQuitSessionEnd.format(texts.shell.kSessionBusGone))
                self.assert_ended_cleanly(shell)
                log = shell.log()
                self.assertEqual(QUIT_DISMISSED in log, question_open)
                self.assertNotIn(QUIT_CHOICE.split("{}")[0], log)
                self.assertEqual(log.count(QUIT_TASKS.format(3)), 1 if question_open else 0)

    def test_quit_before_the_gateway_is_ready_exits_at_once(self):
        shell = self.shell(fake={"delay": 60}).start()
        shell.wait_log(SUP_SPAWNED)
        # Meanwhile the splash page shows its progress message: no error, no buttons.
        time.sleep(0.5)
        png = shell.screenshot("starting.png")
        self.assertIsNone(shell.red_box(png))
        self.assertFalse(shell.primary_button(png))
        quit_by_signal(shell)
        self.assertEqual(shell.wait_exit(5), 0)
        self.assertEqual(shell.log_lines()[-1], QUIT_DONE)
        self.assertNotIn(SUP_READY, shell.log())
        self.assertEqual(shell.dialogs(), [])
        # Its input reached end of file with the shell; allow for a slow interpreter start on a busy machine.
        shell.wait_no_gateway(timeout=15)

    def test_gateway_ignoring_its_input_is_killed_after_the_grace(self):
        # It also started a child of its own, which must go with it.
        shell = self.shell(fake={"ignore_stdin": True, "child": True}).start()
        shell.wait_log(HANDOVER_SERVED)
        with open(os.path.join(shell.data, "fake-gateway-starts")) as f:
            gateway, _, child = map(int, f.read().split())
        quit_by_signal(shell)
        asked = time.monotonic()
        time.sleep(12)
        self.assertTrue(pid_alive(gateway) and pid_alive(child), "stopped before the 15 s grace")
        self.assertEqual(shell.wait_exit(15), 0)
        self.assertGreater(time.monotonic() - asked, 14.5)
        self.assertEqual(shell.log_lines()[-1], QUIT_DONE)
        wait_for(lambda: not pid_alive(gateway) and not pid_alive(child), 3, what="gateway and child gone")


class KilledShellTest(LaunchTestCase):
    def daemon_pid(self, shell):
        path = os.path.join(shell.data, "fake-gateway-daemon")
        return int(wait_for(lambda: written(path), 10, what="the daemonized helper"))

    def test_nothing_of_a_stubborn_gateway_outlives_a_killed_shell(self):
        # The gateway ignores the end of its input, has a child in its group and a helper that left
        # its group and session: the guardian ends all three once the shell is gone.
        shell = self.shell(fake={"ignore_stdin": True, "child": True, "daemon": True}).start()
        try:
            shell.wait_log(HANDOVER_SERVED)
            with open(os.path.join(shell.data, "fake-gateway-starts")) as f:
                gateway, _, child = map(int, f.read().split())
            helper = self.daemon_pid(shell)
            os.kill(shell.proc.pid, signal.SIGKILL)
            shell.proc.wait(5)
            # The guardian gives the gateway the quit's 15 s to leave by itself first.
            wait_for(lambda: not any(map(pid_alive, (gateway, child, helper))), 25,
                     what="gateway, its child and its daemonized helper gone")
        finally:
            shell.stop()

    def test_a_helper_that_left_the_group_ends_with_the_gateway_at_quit(self):
        shell = self.shell(fake={"daemon": True}).start()
        shell.wait_log(HANDOVER_SERVED)
        helper = self.daemon_pid(shell)
        quit_by_signal(shell)
        self.assertEqual(shell.wait_exit(20), 0)
        wait_for(lambda: not pid_alive(helper), 5, what="the daemonized helper gone")

    def test_a_stray_gateway_of_this_data_directory_is_stopped_before_a_new_start(self):
        # The shell and its guardian both die: the gateway, ignoring its input, is left behind.
        shell = self.shell(fake={"ignore_stdin": True}).start()
        shell.wait_log(HANDOVER_SERVED)
        stray = shell.started_gateways()[0]
        guardians = guardians_of(shell.proc.pid)
        self.assertEqual(len(guardians), 1, "one guardian beside the shell")
        for pid in guardians + [shell.proc.pid]:
            os.kill(pid, signal.SIGKILL)
        shell.proc.wait(5)
        self.assertTrue(pid_alive(stray))

        shell.configure({})
        shell.relaunch()
        at, _ = shell.wait_log(texts.shell.kSupStray.format(stray))
        self.assertFalse(pid_alive(stray))
        shell.wait_log(HANDOVER_SERVED, after=at)
        self.assertEqual(len(shell.started_gateways()), 2)
        with open(os.path.join(shell.data, "console.json")) as f:
            self.assertEqual(json.load(f)["pid"], shell.started_gateways()[1])

    def test_no_gateway_outlives_a_killed_shell(self):
        def during_start():
            shell = self.shell(fake={"delay": 60}).start()
            shell.wait_log(SUP_SPAWNED)
            return shell

        def while_ready():
            shell = self.shell().start()
            shell.wait_log(HANDOVER_SERVED)
            return shell

        def during_restart():
            shell = self.shell(fake={"runs": [{"exit_after": 0.5}, {"delay": 60}]}).start()
            wait_for(lambda: len(shell.started_gateways()) == 2, 15, what="the restarted gateway")
            return shell

        for case in (during_start, while_ready, during_restart):
            with self.subTest(case.__name__):
                shell = case()
                try:
                    self.assertTrue(shell.gateway_group_members())
                    os.kill(shell.proc.pid, signal.SIGKILL)
                    shell.proc.wait(5)
                    shell.wait_no_gateway(timeout=5)
                finally:
                    shell.stop()
