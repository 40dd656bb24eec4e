#!/usr/bin/env python3
"""The folder include check against a planted tree: a circle made of an
angle-bracket and a relative include, layer breaches written either way, the
platform's posix/ and gtk/ bodies reaching into each other, each found with
its line; includes in comments, strings, tests, the same folder and system
headers are not."""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PLANTED = {
    "zav-launcher/core/a.h": "#pragma once\n",
    "zav-launcher/core/a.cpp": (
        "#include \"zav-launcher/core/a.h\"\n"
        "#include <vector>\n"
        "#include <zav-launcher/state/s.h>\n"),
    "zav-launcher/state/s.h": "#pragma once\n",
    "zav-launcher/state/s.cpp": (
        "#include \"s.h\"\n"
        "  #  include \"../core/a.h\"\n"
        "// #include \"zav-launcher-ui/app/app.h\"\n"
        "/*\n#include <zav-launcher-ui/app/app.h>\n*/\n"
        "const char* text = \"#include <zav-launcher-ui/app/app.h>\";\n"),
    "zav-launcher/state/tests/s_test.cpp": "#include \"zav-launcher-ui/app/app.h\"\n",
    "zav-launcher/update/u.cpp": "#include <zav-launcher-ui/app/app.h>\n",
    "zav-launcher-ui/app/app.h": "#pragma once\n#include \"zav-launcher/core/a.h\"\n",
    "zav-portable/text.h": "#pragma once\n#include \"../zav-release/path.h\"\n",
    "zav-release/path.h": "#pragma once\n",
    "zav-release/speed_test_clock.cpp": "#include \"zav-launcher/state/s.h\"\n",
    "zav-launcher-platform/tray.h": "#pragma once\n",
    "zav-launcher-platform/posix/small_file.h": "#pragma once\n",
    "zav-launcher-platform/posix/autostart.cpp": (
        "#include \"small_file.h\"\n"
        "#include \"zav-launcher-platform/tray.h\"\n"
        "#include \"../gtk/tray_icon.h\"\n"),
    "zav-launcher-platform/gtk/tray_icon.h": "#pragma once\n",
    "zav-launcher-platform/gtk/tray.cpp": (
        "#include <zav-launcher-platform/tray.h>\n"
        "#include \"tray_icon.h\"\n"
        "#include \"zav-launcher-platform/posix/small_file.h\"\n"),
}
WANTED = {
    "layer breach: zav-launcher/update/u.cpp includes <zav-launcher-ui/app/app.h>",
    "layer breach: zav-portable/text.h includes \"../zav-release/path.h\"",
    "layer breach: zav-release/speed_test_clock.cpp includes \"zav-launcher/state/s.h\"",
    "kept apart: zav-launcher-platform/posix/autostart.cpp includes \"../gtk/tray_icon.h\"",
    "kept apart: zav-launcher-platform/gtk/tray.cpp includes "
    "\"zav-launcher-platform/posix/small_file.h\"",
    "circle: zav-launcher-platform/gtk <-> zav-launcher-platform/posix",
    "  zav-launcher-platform/gtk/tray.cpp includes \"zav-launcher-platform/posix/small_file.h\"",
    "  zav-launcher-platform/posix/autostart.cpp includes \"../gtk/tray_icon.h\"",
    "circle: zav-launcher/core <-> zav-launcher/state",
    "  zav-launcher/core/a.cpp includes <zav-launcher/state/s.h>",
    "  zav-launcher/state/s.cpp includes \"../core/a.h\"",
}
# Graph lines: the platform's bodies are nodes, an angle-bracket include an arrow.
ARROWS = {
    "zav-launcher-platform/gtk -> zav-launcher-platform/posix",
    "zav-launcher-platform/posix -> zav-launcher-platform/gtk",
    "zav-launcher/update -> zav-launcher-ui/app",
}


def main():
    with tempfile.TemporaryDirectory() as root:
        for relative, text in PLANTED.items():
            os.makedirs(os.path.dirname(os.path.join(root, relative)), exist_ok=True)
            with open(os.path.join(root, relative), "w", encoding="utf-8") as out:
                out.write(text)
        run = subprocess.run(
            [sys.executable, os.path.join(HERE, "check_folder_includes.py"), root],
            capture_output=True, text=True, check=False)
    print(run.stdout, end="")
    lines = run.stdout.splitlines()
    found = {line for line in lines if " includes " in line or line.startswith("circle:")}
    failures = []
    if run.returncode != 1:
        failures.append(f"exit {run.returncode}, not 1")
    failures += [f"not found: {line}" for line in sorted(WANTED - found)]
    failures += [f"found, but nothing planted: {line}" for line in sorted(found - WANTED)]
    failures += [f"no arrow: {line}" for line in sorted(ARROWS - set(lines))]
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
