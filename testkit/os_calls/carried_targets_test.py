#!/usr/bin/env python3
"""The symbol check reads the objects of every target the executable carries:
on a scratch project (configured without a compiler), the targets found hold
a library on the link line, one linked by it, and the object libraries whose
objects either takes among its sources, and nothing else.

Usage: carried_targets_test.py [CMAKE]
"""

import os
import re
import subprocess
import sys
import tempfile

CMAKE = sys.argv[1] if len(sys.argv) > 1 else "cmake"
MODULE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake",
                      "carried_targets.cmake")
PROJECT = """cmake_minimum_required(VERSION 3.20)
project(scratch NONE)
include({module})
add_library(taken OBJECT)
add_library(taken_by_linked OBJECT)
add_library(linked STATIC)
target_sources(linked PRIVATE $<TARGET_OBJECTS:taken_by_linked>)
add_library(core STATIC)
target_sources(core PRIVATE $<TARGET_OBJECTS:taken>)
target_link_libraries(core PRIVATE linked)
add_library(unrelated OBJECT)
add_executable(exe)
target_link_libraries(exe PRIVATE core)
zav_carried_targets(found exe)
message(STATUS "carried: ${{found}}")
"""
WANTED = ["core", "exe", "linked", "taken", "taken_by_linked"]


def main():
    with tempfile.TemporaryDirectory() as scratch:
        with open(os.path.join(scratch, "CMakeLists.txt"), "w", encoding="utf-8") as project:
            project.write(PROJECT.format(module=os.path.abspath(MODULE)))
        # The targets have no sources, so the generate step fails; the
        # configure step has printed what it found by then.
        run = subprocess.run([CMAKE, "-S", scratch, "-B", os.path.join(scratch, "build")],
                             capture_output=True, text=True, check=False)
    said = re.search(r"^-- carried: (.*)$", run.stdout, re.M)
    found = sorted(said.group(1).split(";")) if said else None
    if found != WANTED:
        print(run.stdout + run.stderr)
        print(f"expected the carried targets {WANTED}, got {found}")
        return 1
    print(f"carried targets: {found}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
