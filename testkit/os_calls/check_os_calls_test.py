#!/usr/bin/env python3
"""The disk-call check against planted trees: it finds each marked call, at its
line (behind a digit separator or a raw string, by a using-directive's or a
using-declaration's plain name, in a macro, in a product file named like a
test, after a C-style cast, taken by auto, behind a macro that names the
namespace, a using-declaration of a call in a shared header), and nothing else
(comments, strings, members, declarations, tests); and the libraries'
spellings, planted in a copy of every top folder of this tree, are found in
each but the platform layer's."""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "fixture")
# A library listed nowhere is read too.
PLANTED = (os.path.join("zav-launcher", "planted", "planted.cpp"),
           os.path.join("zav-launcher", "planted", "hidden.cpp"),
           os.path.join("zav-launcher", "planted", "speed_test_clock.cpp"),
           os.path.join("zav-launcher", "planted", "casts.cpp"),
           os.path.join("zav-launcher", "shared", "names.h"),
           os.path.join("zav-later", "planted", "later.cpp"))
SPELLINGS = os.path.join(HERE, "spellings", "planted_spellings.cpp")
TREE = os.path.join(HERE, "..", "..")
PLATFORM = "zav-launcher-platform"


def check(root):
    """(exit code, ["file:line" of each finding], output) of the check on root."""
    run = subprocess.run([sys.executable, os.path.join(HERE, "check_os_calls.py"), root],
                         capture_output=True, text=True, check=False)
    found = [line.split(": ", 1)[0] for line in run.stdout.splitlines() if " touches " in line]
    return run.returncode, found, run.stdout


def spellings_in_every_top_folder():
    """Failures of the check on the spellings planted once per top folder."""
    with open(SPELLINGS, encoding="utf-8") as source:
        marked = [n + 1 for n, line in enumerate(source, 1) if line.strip() == "// found below"]
    tops = sorted(name for name in os.listdir(TREE) if name.startswith("zav-") and
                  os.path.isdir(os.path.join(TREE, name)))
    wanted = set()
    with tempfile.TemporaryDirectory() as scratch:
        for top in tops:
            planted = os.path.join(top, "planted", "spellings.cpp")
            os.makedirs(os.path.join(scratch, top, "planted"))
            shutil.copy(SPELLINGS, os.path.join(scratch, planted))
            if top != PLATFORM:
                wanted |= {f"{planted}:{n}" for n in marked}
        code, found, output = check(scratch)
    failures = []
    if PLATFORM not in tops or len(tops) < 3:
        failures.append(f"the tree's top folders were not found: {tops}")
    if code != 1:
        failures.append(f"the planted spellings gave exit {code}, not 1")
    failures += [f"{spot} was not found" for spot in sorted(wanted - set(found))]
    failures += [f"{spot} was found, but holds no planted spelling"
                 for spot in sorted(set(found) - wanted)]
    if failures:
        print(output, end="")
    return failures


def main():
    wanted = []
    for planted in PLANTED:
        with open(os.path.join(FIXTURE, planted), encoding="utf-8") as source:
            wanted += [f"{planted}:{n}" for n, line in enumerate(source, 1) if "// found" in line]
    code, found, output = check(FIXTURE)
    print(output, end="")
    failures = []
    if code != 1 or sorted(found) != sorted(wanted):
        failures.append(f"expected exit 1 with {wanted}, got exit {code} with {found}")
    failures += spellings_in_every_top_folder()
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
