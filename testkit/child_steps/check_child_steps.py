#!/usr/bin/env python3
"""Fails when the steps of a new process call anything out of their object.

A process start runs its child in the starting process's memory until the
exec (zav-launcher-platform/posix/child_steps.cpp). A call there into the C
library writes the parent's errno or reaches a sanitizer's interceptor, and a
call into instrumented code can make a sanitizer report in the child, which
leaves the parent's sanitizer state half-way: its own next report comes out as
"nested bug" or never ends. So the child's functions may only reach each
other, their own data and the kernel.

This reads the compiled object (objdump): every function in it but the
sanitizer's module constructor and destructor may name no symbol the object
does not define, and may make no call through a pointer. The entry the start
passes to clone must be among them, so an object of something else fails too.

Usage: check_child_steps.py OBJECT
Prints each call found with the function that makes it; exits 1 when there is
one.
"""

import re
import subprocess
import sys

ENTRY = "_ZN21zav_launcher_platform5spawn15run_child_stepsEPv"
# What the compiler adds to an instrumented object: its registration with the
# sanitizer's runtime, run at load, never by the child.
MODULE_CODE = re.compile(r"^_sub_[ID]_\d+_\d+$")

FUNCTION = re.compile(r"^[0-9a-f]+ <(?P<name>[^>]+)>:$")
# A relocation objdump prints on its instruction's line: its type, then the
# symbol with any addend.
RELOCATION = re.compile(r"\bR_[A-Z0-9_]+\s+(?P<symbol>\S+?)(?:[-+]0x[0-9a-f]+)?$")
# A call whose target is read at run time (x86-64 "call *", aarch64 "blr").
INDIRECT_CALL = re.compile(r"\s(?:notrack\s+)?(?:call|callq)\s+\*|\sblr\s")


def defined_symbols(obj):
    """Every symbol and section the object defines."""
    out = subprocess.run(["objdump", "-t", "-w", obj], check=True, capture_output=True,
                         text=True).stdout
    defined = set()
    for line in out.splitlines():
        fields = line.split()
        # value flags... section size name: an undefined one lies in *UND*.
        if len(fields) < 4 or not re.fullmatch(r"[0-9a-f]{8,16}", fields[0]):
            continue
        if "*UND*" in fields:
            continue
        defined.add(fields[-1])
    sections = subprocess.run(["objdump", "-h", "-w", obj], check=True, capture_output=True,
                              text=True).stdout
    for line in sections.splitlines():
        fields = line.split()
        if len(fields) > 1 and fields[0].isdigit():
            defined.add(fields[1])
    return defined


def findings(obj):
    defined = defined_symbols(obj)
    listing = subprocess.run(["objdump", "-dr", "-w", "--no-show-raw-insn", obj], check=True,
                             capture_output=True, text=True).stdout
    found = []
    functions = set()
    current = None
    for line in listing.splitlines():
        match = FUNCTION.match(line)
        if match:
            current = match.group("name")
            functions.add(current)
            continue
        if current is None or MODULE_CODE.match(current):
            continue
        relocation = RELOCATION.search(line)
        if relocation and relocation.group("symbol") not in defined:
            found.append(f"{current} names {relocation.group('symbol')}")
        elif INDIRECT_CALL.search(line):
            found.append(f"{current} calls through a pointer: {line.strip()}")
    if ENTRY not in functions:
        found.append(f"the child's entry {ENTRY} is not in {obj}")
    return found


def main(argv):
    if len(argv) != 2:
        print("usage: check_child_steps.py OBJECT", file=sys.stderr)
        return 2
    found = findings(argv[1])
    for item in found:
        print(f"child step call: {item}")
    if found:
        print(f"{argv[1]}: the new process's steps must call nothing out of their object",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
