#!/usr/bin/env python3
"""Fails when product code writes a system error's text itself.

The text of a failed system call is made in one place,
zav_portable::system_error_text ("{message} (os error N)"), so that every
layer shows it the same way. A `.message()` on an error code or a strerror
call anywhere else in the product's libraries (every zav-* folder, the
platform layer included; tests and fuzz targets are not looked at) is a
second writing of it.

Prints each one found with its file and line; exits 1 when there is one.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "os_calls"))
from check_os_calls import strip_comments_and_strings  # noqa: E402

PRODUCT_PREFIX = "zav-"
TEST_FOLDERS = {"tests", "fuzz"}
# The one place that writes the text.
THE_ONE_PLACE = os.path.join("zav-portable", "system_error_text.h")
HAND_MADE = re.compile(r"(?:\.|->)\s*message\s*\(\s*\)|(?<![\w])(?:std::|::)?strerror(?:_r|_l)?\s*\(")


def product_files(root):
    libraries = sorted(name for name in os.listdir(root) if name.startswith(PRODUCT_PREFIX) and
                       os.path.isdir(os.path.join(root, name)))
    for library in libraries:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, library)):
            dirnames[:] = sorted(d for d in dirnames if d not in TEST_FOLDERS)
            for name in sorted(filenames):
                if name.endswith((".h", ".hpp", ".cpp", ".cc", ".c")) and "_test" not in name:
                    yield os.path.join(dirpath, name)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    root = os.path.abspath(root)
    found = 0
    for path in product_files(root):
        relative = os.path.relpath(path, root)
        if relative == THE_ONE_PLACE:
            continue
        with open(path, encoding="utf-8", errors="replace") as source:
            code = strip_comments_and_strings(source.read())
        for number, line in enumerate(code.splitlines(), 1):
            for match in HAND_MADE.finditer(line):
                print(f"{relative}:{number}: writes a system error's text itself "
                      f"({match.group(0).rstrip('( ')}); use zav_portable::system_error_text")
                found += 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
