"""The Docker gate in the installed layout, with a docker command whose answer a test changes
while the wizard waits: the wizard and its buttons, a probe that hangs, the remembered choice and
a quit while it waits."""

import os
import shutil
import signal
import time

from harness import pid_alive, wait_for
from launch_support import (DOCKER_CONTINUE, DOCKER_READY, DOCKER_STATE, FAKE_DOCKER, HANDOVER_SERVED, PREFS_FILE,
                            PREFS_SKIP, QUIT_DONE, SUP_READY, SUP_SPAWNED, LaunchTestCase)

NOT_RUNNING = DOCKER_STATE.format("not-running")
NOT_INSTALLED = DOCKER_STATE.format("not-installed")
WIZARD_PREFIX = DOCKER_STATE.format("")


class FakeDocker:
    """The docker stand-in's state file and its record of calls."""

    def __init__(self, home, state):
        self.path = os.path.join(home, "docker-state")
        self.set(state)

    def set(self, state):
        with open(self.path, "w") as f:
            f.write(state)

    def calls(self):
        """(pid, wall-clock start) of every probe so far."""
        try:
            with open(self.path + ".calls") as f:
                return [(int(p), float(t)) for p, t, *_ in (line.split() for line in f if line.strip())]
        except FileNotFoundError:
            return []


class DockerGateTest(LaunchTestCase):
    def docker_shell(self, state):
        shell = self.shell(bundle={})
        docker = FakeDocker(shell.home, state)
        shell.extra_env.update({"QV_DOCKER_BIN": FAKE_DOCKER, "QV_E2E_DOCKER_STATE": docker.path})
        return shell, docker

    def test_wizard_rechecks_at_once_and_passes_when_docker_answers(self):
        shell, docker = self.docker_shell("fail")
        shell.start()
        shell.wait_log(NOT_RUNNING)
        time.sleep(1)  # the page draws the status
        png = shell.screenshot("wizard.png")
        # The reason and the wizard text in the muted colour, and the three buttons: "打开 Docker /
        # 去下载" is the filled primary one. No error state, no gateway yet.
        self.assertTrue(shell.primary_button(png))
        self.assertIsNone(shell.red_box(png))
        self.assertEqual(shell.started_gateways(), [])

        # Without an answer the gate probes every 3 s; "重新检测" probes within a poll (200 ms).
        wait_for(lambda: len(docker.calls()) >= 2, 10, what="the periodic probe")
        n = len(docker.calls())
        shell.press_page_button(1)
        pressed = time.time()
        wait_for(lambda: len(docker.calls()) > n, 5, what="the recheck probe")
        self.assertLess(docker.calls()[n][1] - pressed, 1.5)
        self.assertEqual(shell.log().count(NOT_RUNNING), 1, "an unchanged answer was shown again")

        docker.set("ok")
        shell.wait_log(DOCKER_READY, timeout=10)
        shell.wait_log(HANDOVER_SERVED, timeout=15)
        self.assert_log_order(shell, NOT_RUNNING, DOCKER_READY, SUP_SPAWNED, SUP_READY)

    def test_continue_without_docker_is_remembered(self):
        shell, docker = self.docker_shell("fail")
        shell.start()
        shell.wait_log(NOT_RUNNING)
        time.sleep(0.5)
        shell.press_page_button(2)
        shell.wait_log(DOCKER_CONTINUE, timeout=5)
        with open(os.path.join(shell.data, PREFS_FILE), encoding="utf-8") as f:
            self.assertEqual(f.read(), PREFS_SKIP)
        self.assertFalse(os.path.exists(os.path.join(shell.data, PREFS_FILE + ".tmp")))
        shell.wait_log(HANDOVER_SERVED, timeout=15)

        # The next launch neither probes nor shows the wizard.
        shell.stop()
        probes = len(docker.calls())
        seen = len(shell.log_lines())
        shell.relaunch()
        shell.wait_log(HANDOVER_SERVED, timeout=15, after=seen)
        self.assertEqual(len(docker.calls()), probes)
        self.assertFalse([line for line in shell.log_lines()[seen:] if line.startswith(WIZARD_PREFIX)])

    def test_answering_at_the_first_probe_shows_no_wizard(self):
        shell, docker = self.docker_shell("ok")
        shell.start()
        shell.wait_log(HANDOVER_SERVED, timeout=15)
        self.assertEqual(len(docker.calls()), 1)
        self.assertNotIn(WIZARD_PREFIX, shell.log())

    def test_installed_then_started_while_the_wizard_waits(self):
        shell, docker = self.docker_shell("fail")
        # No docker command yet (and no Docker application on this machine).
        docker_bin = os.path.join(shell.home, "bin", "docker")
        shell.extra_env["QV_DOCKER_BIN"] = docker_bin
        shell.start()
        shell.wait_log(NOT_INSTALLED)
        os.makedirs(os.path.dirname(docker_bin))
        shutil.copy2(FAKE_DOCKER, docker_bin)
        shell.wait_log(NOT_RUNNING, timeout=8)
        docker.set("ok")
        shell.wait_log(DOCKER_READY, timeout=8)
        shell.wait_log(SUP_READY, timeout=15)

    def test_hanging_probe_is_killed_after_about_six_seconds(self):
        shell, docker = self.docker_shell("hang")
        shell.start()
        pid, started = wait_for(lambda: docker.calls(), 10, what="the first probe")[0]
        wait_for(lambda: not pid_alive(pid), 15, step=0.1, what="the hanging probe to be killed")
        self.assertGreater(time.time() - started, 5.5)
        self.assertLess(time.time() - started, 9)
        shell.wait_log(NOT_RUNNING, timeout=3)

    def test_quit_while_the_wizard_waits_starts_no_gateway(self):
        shell, docker = self.docker_shell("fail")
        shell.start()
        shell.wait_log(NOT_RUNNING)
        shell.proc.send_signal(signal.SIGTERM)
        self.assertEqual(shell.wait_exit(10), 0)
        self.assertEqual(shell.log_lines()[-1], QUIT_DONE)
        self.assertEqual(shell.started_gateways(), [])
        # The gate ended with the process: no more probes.
        probes = len(docker.calls())
        time.sleep(3.5)
        self.assertEqual(len(docker.calls()), probes)
