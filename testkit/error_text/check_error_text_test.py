#!/usr/bin/env python3
"""The system-error-text check against a planted tree: it finds each
hand-made text at its line, and nothing in comments, strings, tests or the one
place that makes the text."""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PLANTED = {
    os.path.join("zav-launcher", "report", "planted.cpp"): (
        'std::string a(std::error_code e) { return "x: " + e.message(); }  // found\n'
        "// e.message() in a comment\n"
        'const char* b = "e.message()";\n'
        "std::string c(int n) { return std::strerror(n); }  // found\n"
        "std::string d(const Error* e) { return e->message(); }  // found\n"
        "std::string f(const Item& item) { return item.message; }\n"
        "std::string g() { return curl_easy_strerror(rc); }\n"),
    os.path.join("zav-launcher", "report", "tests", "planted_test.cpp"):
        "std::string a(std::error_code e) { return e.message(); }\n",
    os.path.join("zav-portable", "system_error_text.h"):
        "inline std::string t(std::error_code e) { return e.message(); }\n",
}


def main():
    with tempfile.TemporaryDirectory() as root:
        wanted = []
        for relative, text in PLANTED.items():
            os.makedirs(os.path.dirname(os.path.join(root, relative)), exist_ok=True)
            with open(os.path.join(root, relative), "w", encoding="utf-8") as out:
                out.write(text)
            wanted += [f"{relative}:{n}" for n, line in enumerate(text.splitlines(), 1)
                       if "// found" in line]
        run = subprocess.run([sys.executable, os.path.join(HERE, "check_error_text.py"), root],
                             capture_output=True, text=True, check=False)
    found = [line.split(": ", 1)[0] for line in run.stdout.splitlines()]
    print(run.stdout, end="")
    if run.returncode != 1 or sorted(found) != sorted(wanted):
        print(f"expected exit 1 with {wanted}, got exit {run.returncode} with {found}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
