#!/usr/bin/python3
"""However the soak run ends, the server it started ends with it, and what it
printed is not held back in a buffer.

  soak_ending_test.py SOAK_PROGRAM
"""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

SOAK = sys.argv.pop(1) if len(sys.argv) > 1 else "soak_sim_server"


def ended(pid):
    """True once the process is gone or only a zombie is left of it."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class SoakRun:
    """A short soak run whose output is read line by line as it comes."""

    def __init__(self):
        env = dict(os.environ, ZYL_LOOPBACK_ONLY="1")
        self.process = subprocess.Popen(
            [SOAK, "--seconds", "120", "--warmup-seconds", "100", "--clients", "1", "--no-attacker"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        self.lines = []
        self.server = None

    def read_until(self, text, seconds=60):
        # The pipe is not a terminal: these lines arrive only if the program
        # does not keep them in a buffer until it ends.
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            self.lines.append(line)
            found = re.match(r"Server pid (\d+)", line)
            if found:
                self.server = int(found.group(1))
            if text in line:
                return
        raise AssertionError(f"no '{text}' in the output: {''.join(self.lines)}")

    def finish(self):
        rest, _ = self.process.communicate(timeout=60)
        self.lines.append(rest)
        return "".join(self.lines)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()
        if self.server and not ended(self.server):
            os.kill(self.server, signal.SIGKILL)


class SoakEndingTest(unittest.TestCase):
    def start(self):
        run = SoakRun()
        self.addCleanup(run.kill)
        run.read_until("At the start")
        self.assertIsNotNone(run.server)
        self.assertFalse(ended(run.server))
        return run

    def test_killed_or_crashed_run_takes_its_server_along(self):
        for sent in (signal.SIGKILL, signal.SIGSEGV):
            with self.subTest(signal=sent.name):
                run = self.start()
                run.process.send_signal(sent)
                run.process.wait(timeout=30)
                self.assertTrue(wait_for(lambda: ended(run.server), 5.0),
                                f"server {run.server} outlived the soak run ({sent.name})")

    def test_interrupt_or_time_out_ends_the_run_in_order(self):
        for sent in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sent.name):
                run = self.start()
                run.process.send_signal(sent)
                output = run.finish()
                self.assertEqual(run.process.returncode, 1, output)
                self.assertIn("the run was interrupted", output)
                self.assertIn("Server exited with status 0", output)
                self.assertIn("Clients whose last state equals the unit's", output)
                self.assertTrue(ended(run.server))


if __name__ == "__main__":
    unittest.main()
