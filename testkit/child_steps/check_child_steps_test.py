#!/usr/bin/env python3
"""check_child_steps.py on objects compiled here with the sanitizers: the
child's entry alone passes, and each planted call out of it fails.

Usage: check_child_steps_test.py CXX_COMPILER
"""

import os
import platform
import subprocess
import sys
import tempfile

import check_child_steps

HEADER = """
#include <unistd.h>
#include <sys/syscall.h>
#define STEP __attribute__((no_sanitize("address", "undefined")))
namespace zav_launcher_platform::spawn {
STEP long kernel(long number, long a) {
  long result;
  __asm__ volatile("syscall" : "=a"(result) : "a"(number), "D"(a) : "rcx", "r11", "memory");
  return result;
}
"""
ENTRY = "STEP int run_child_steps(void* steps) {{ {body} for (;;) kernel(SYS_exit_group, 127); }}"

CASES = [
    # (name, extra code, entry body, expected finding or None)
    ("raw calls only", "", "kernel(SYS_close, 3);", None),
    ("a C library call", "", "_exit(1);", "names _exit"),
    ("an instrumented read",
     "__attribute__((noinline)) long read_it(const long* at) { return *at; }",
     "kernel(SYS_close, read_it(static_cast<const long*>(steps)));", "__asan_report_load8"),
    ("a call through a pointer", "",
     "reinterpret_cast<void (*)()>(steps)();", "calls through a pointer"),
]


def compile_object(compiler, folder, name, source):
    path = os.path.join(folder, name)
    with open(path + ".cpp", "w") as out:
        out.write(source)
    subprocess.run([compiler, "-std=c++20", "-Og", "-fsanitize=address,undefined", "-c",
                    path + ".cpp", "-o", path + ".o"], check=True)
    return path + ".o"


def main(argv):
    if len(argv) != 2:
        print("usage: check_child_steps_test.py CXX_COMPILER", file=sys.stderr)
        return 2
    if platform.machine() != "x86_64":
        print("the planted objects' system call is written for x86_64: nothing checked")
        return 0
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        for index, (name, extra, body, expected) in enumerate(CASES):
            source = HEADER + extra + "\n" + ENTRY.format(body=body) + "\n}\n"
            found = check_child_steps.findings(
                compile_object(argv[1], folder, f"case{index}", source))
            text = "; ".join(found)
            if expected is None and found:
                failures.append(f"{name}: refused: {text}")
            if expected is not None and expected not in text:
                failures.append(f"{name}: not named ({expected}): {text or 'passed'}")
        missing = check_child_steps.findings(
            compile_object(argv[1], folder, "other", "int other_entry() { return 0; }\n"))
        if not any("is not in" in item for item in missing):
            failures.append(f"an object without the entry passed: {missing}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
