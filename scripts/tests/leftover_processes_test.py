#!/usr/bin/env python3
"""scripts/leftover-processes, which scripts/test runs after each ctest pass:
a process running from the run's folder or in it, one that inherited the
run's TMPDIR (in a session of its own, or gone to / after its start) and one
whose command line names a file of the folder fail the check, are named and
are ended; one elsewhere, one of another folder's run, or none, passes."""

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

    def start(self, argv, cwd=None, env=None, new_session=True):
        process = subprocess.Popen(argv, cwd=cwd, env=env, start_new_session=new_session)
        self.started.append(process)
        return process

    def test_a_quiet_folder_passes(self):
        self.start(["sleep", "600"])  # runs, but not from the folder
        # Another run's: its TMPDIR and its arguments name a folder whose name
        # merely starts like this one's.
        other = self.run_dir + "-other"
        os.makedirs(other)
        try:
            self.start(["sleep", "600", other + "/server.py", other],
                       env=dict(os.environ, TMPDIR=other))
            result = check(self.run_dir)
        finally:
            shutil.rmtree(other)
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

    def test_a_process_tied_to_the_run_otherwise_is_named_and_ended(self):
        run_env = dict(os.environ, TMPDIR=self.run_dir)
        plain_env = {k: v for k, v in os.environ.items() if k != "TMPDIR"}
        server = os.path.join(self.run_dir, "server.py")
        with open(server, "w", encoding="utf-8") as script:
            script.write("import time\ntime.sleep(600)\n")
        for shape in ("setsid from elsewhere", "a script of the folder", "gone to /"):
            with self.subTest(shape):
                if shape == "setsid from elsewhere":
                    # setsid makes the session itself (it is no group's
                    # leader here), so the pid stays the sleep's.
                    process = self.start(["setsid", "sleep", "600"], cwd="/", env=run_env,
                                         new_session=False)
                elif shape == "a script of the folder":
                    process = self.start([sys.executable, server], cwd="/", env=plain_env)
                else:
                    process = self.start(["sh", "-c", "cd / && exec sleep 600"],
                                         cwd=self.run_dir, env=run_env)
                    self.wait_for_folder(process, "/")
                result = check(self.run_dir)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"pid {process.pid} outlived the tests", result.stderr)
                self.assertEqual(process.wait(timeout=60), -9)

    def wait_for_folder(self, process, folder):
        """Waits until the process works in `folder` (its exec follows the cd)."""
        sleep = os.path.realpath(shutil.which("sleep"))
        while process.poll() is None:
            try:
                if os.readlink(f"/proc/{process.pid}/cwd") == folder and \
                        os.readlink(f"/proc/{process.pid}/exe") == sleep:
                    return
            except OSError:
                pass
            os.sched_yield()
        self.fail(f"the process ended first: {process.returncode}")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
