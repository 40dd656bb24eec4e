#!/usr/bin/env python3
"""The disk-call check against a planted tree: it finds each marked call, at
its line, and nothing else (comments, strings, members, declarations, tests)."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "fixture")
# A library listed nowhere is read too.
PLANTED = (os.path.join("zav-launcher", "planted", "planted.cpp"),
           os.path.join("zav-later", "planted", "later.cpp"))


def main():
    wanted = []
    for planted in PLANTED:
        with open(os.path.join(FIXTURE, planted), encoding="utf-8") as source:
            wanted += [f"{planted}:{n}" for n, line in enumerate(source, 1) if "// found" in line]
    run = subprocess.run([sys.executable, os.path.join(HERE, "check_os_calls.py"), FIXTURE],
                         capture_output=True, text=True, check=False)
    found = [line.split(": ", 1)[0] for line in run.stdout.splitlines() if " touches " in line]
    print(run.stdout, end="")
    if run.returncode != 1 or sorted(found) != sorted(wanted):
        print(f"expected exit 1 with {wanted}, got exit {run.returncode} with {found}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
