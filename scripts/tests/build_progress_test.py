#!/usr/bin/env python3
"""scripts/build-progress, which scripts/test and scripts/demo build with: it
says how many steps a build has and what their time goes to, then shows
ninja's [step/steps] status; a build with nothing to do says nothing more.
Runs on a scratch project of three steps that probes no compiler."""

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
    def test_the_step_count_and_what_takes_the_time_come_first(self):
        with tempfile.TemporaryDirectory(prefix="zav-steps-") as scratch:
            source, build = os.path.join(scratch, "src"), os.path.join(scratch, "build")
            os.makedirs(source)
            with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
                f.write(PROJECT)
            configured = subprocess.run([CMAKE, "-S", source, "-B", build, "-G", "Ninja"],
                                        capture_output=True, text=True)
            self.assertEqual(configured.returncode, 0, configured.stderr)

            first = subprocess.run([SCRIPT, build, "mostly waiting"], capture_output=True,
                                   text=True)
            self.assertEqual(first.returncode, 0, first.stderr)
            lines = first.stdout.splitlines()
            self.assertEqual(lines[0], f"Building {build}: 3 steps; mostly waiting")
            self.assertTrue(any(line.startswith("[3/3]") for line in lines), first.stdout)

            again = subprocess.run([SCRIPT, build, "mostly waiting", "three"],
                                   capture_output=True, text=True)
            self.assertEqual(again.returncode, 0, again.stderr)
            self.assertNotIn("Building", again.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
