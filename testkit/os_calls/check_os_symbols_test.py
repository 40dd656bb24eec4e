#!/usr/bin/env python3
"""The symbol check against planted calls: symbols/planted_calls.cpp,
compiled with the compiler and flags of a product object, must show each of
its functions calling the symbol its "caught:" line names; symbols/clean_calls.cpp,
compiled the same way, must show nothing.

Usage: check_os_symbols_test.py SOURCE_DIR OBJECT_LIST COMPILE_COMMANDS
"""

import os
import re
import subprocess
import sys
import tempfile

import check_os_symbols

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "symbols")
CAUGHT = re.compile(r"^// caught: (.+)\n(?:.*\n)*?.*?\b(\w+)\(", re.M)


def product_command(objects, compile_commands, platform_dir):
    """(folder, arguments) of the compile of a product object outside the platform."""
    entries = check_os_symbols.compile_entries(compile_commands)
    for obj in objects:
        if obj in entries and not check_os_symbols.is_platform(entries[obj][2], platform_dir):
            return entries[obj][:2]
    raise SystemExit("no product object in the compile commands: configure and build first")


def compile_like(command, source, output):
    """Starts the compile of source into output as command compiles its own
    (its dependency file left out)."""
    folder, words = command
    args, skip = [], False
    for word in words:
        if skip:
            skip = False
        elif word in ("-o", "-c", "-MT", "-MF"):
            skip = True  # the next word is this option's file
        elif word != "-MD":
            args.append(word)
    return subprocess.Popen(args + ["-o", output, "-c", source], cwd=folder)


def main(argv):
    root, object_list, compile_commands = (os.path.abspath(a) for a in argv[1:4])
    platform_dir = os.path.join(root, "zav-launcher-platform")
    command = product_command(check_os_symbols.read_objects(object_list), compile_commands,
                              platform_dir)
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        objects = {}
        runs = []
        for name in ("planted_calls", "clean_calls"):
            source = os.path.join(FIXTURES, name + ".cpp")
            objects[name] = (os.path.join(scratch, name + ".o"), source)
            runs.append(compile_like(command, source, objects[name][0]))
        if any(run.wait() != 0 for run in runs):
            print("a fixture does not compile with the product's flags")
            return 1
        found = {}
        for name, (obj, source) in objects.items():
            found[name] = check_os_symbols.findings([obj], {obj: [source]}, platform_dir)
            check_os_symbols.report(found[name], root)

    calls = {(owner, symbol) for _, _, symbol, _, owners in found["planted_calls"]
             for owner in owners}
    with open(objects["planted_calls"][1], encoding="utf-8") as source:
        text = source.read()
    wanted = CAUGHT.findall(text)
    for symbol, function in wanted:
        callers = (f"planted::{function}(", f"planted::{function}[")
        hit = any(owner.startswith(callers) and
                  (seen == symbol or seen.startswith(symbol if "::" in symbol else symbol + "("))
                  for owner, seen in calls)
        if not hit:
            failures.append(f"planted::{function} calling {symbol} was not found")
    if not wanted or len(wanted) != text.count("// caught: "):
        failures.append("a \"caught:\" line stands before no function")
    if found["clean_calls"]:
        failures.append("the clean fixture was found calling the disk")
    for failure in failures:
        print(failure)
    print(f"{len(wanted) - len([f for f in failures if 'planted::' in f])} of {len(wanted)} "
          f"planted calls found; clean fixture {'flagged' if found['clean_calls'] else 'passes'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
