#!/usr/bin/env python3
"""scripts/leftover-processes, which scripts/test runs after each ctest pass:
a process running from the run's folder or in it fails the check, is named
and is ended; one elsewhere, or none, passes."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "leftover-processes")


def check(folder):
    env = dict(os.environ, ZAV_LEFTOVER_GRACE_SECONDS="0")
    return subprocess.run([sys.executable, SCRIPT, folder], env=env, capture_output=True,
                          text=True, timeout=120)


class LeftoverProcesses(unittest.TestCase):
    def setUp(self):
        self.run_dir = tempfile.mkdtemp(prefix="zav-leftover-")
        self.started = []

    def tearDown(self):
        for process in self.started:
            if process.poll() is None:
                process.kill()
            process.wait()
        shutil.rmtree(self.run_dir, ignore_errors=True)

    def start(self, argv, cwd=None):
        process = subprocess.Popen(argv, cwd=cwd, start_new_session=True)
        self.started.append(process)
        return process

    def test_a_quiet_folder_passes(self):
        self.start(["sleep", "600"])  # runs, but not from the folder
        result = check(self.run_dir)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_process_from_the_folder_or_in_it_is_named_and_ended(self):
        for place in ("program", "working folder", "removed folder"):
            with self.subTest(place):
                folder = tempfile.mkdtemp(dir=self.run_dir)
                if place == "program":
                    program = os.path.join(folder, "Cindergate.exe")
                    shutil.copy(shutil.which("sleep"), program)
                    process = self.start([program, "600"])
                else:
                    process = self.start(["sleep", "600"], cwd=folder)
                if place == "removed folder":
                    shutil.rmtree(folder)
                result = check(self.run_dir)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"pid {process.pid} outlived the tests", result.stderr)
                self.assertEqual(process.wait(timeout=60), -9)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
