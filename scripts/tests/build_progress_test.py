#!/usr/bin/env python3
"""scripts/build-progress, which scripts/test and scripts/demo build with: it
says what the build's time goes to, then shows ninja's [step/steps] status
with the step count. Runs on a scratch project of three steps that probes no
compiler."""

import os
import subprocess
import sys
import tempfile
import unittest

CMAKE = sys.argv[1] if len(sys.argv) > 1 else "cmake"
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build-progress")
PROJECT = """cmake_minimum_required(VERSION 3.25)
project(steps LANGUAGES NONE)
foreach(n 1 2 3)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/out${n} COMMAND ${CMAKE_COMMAND} -E touch out${n})
  list(APPEND outs ${CMAKE_BINARY_DIR}/out${n})
endforeach()
add_custom_target(three ALL DEPENDS ${outs})
"""


class BuildProgress(unittest.TestCase):
    def test_what_takes_the_time_comes_first_then_each_step_of_the_count(self):
        with tempfile.TemporaryDirectory(prefix="zav-steps-") as scratch:
            source, build = os.path.join(scratch, "src"), os.path.join(scratch, "build")
            os.makedirs(source)
            with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
                f.write(PROJECT)
            configured = subprocess.run([CMAKE, "-S", source, "-B", build, "-G", "Ninja"],
                                        capture_output=True, text=True)
            self.assertEqual(configured.returncode, 0, configured.stderr)

            done = subprocess.run([SCRIPT, build, "mostly waiting"], capture_output=True,
                                  text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            lines = done.stdout.splitlines()
            self.assertEqual(lines[0], f"Building {build}, [step/steps] below: mostly waiting")
            steps = [line.split("]")[0] + "]" for line in lines[1:] if line.startswith("[")]
            self.assertEqual(steps, ["[1/3]", "[2/3]", "[3/3]"], done.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
