#!/usr/bin/env python3
"""Fails when the compiled product calls a disk or process function itself.

check_os_calls.py reads the sources and names the line, but a spelling it
does not know (a using-declaration, a macro, a function's address, a call
split across lines, a name it has no pattern for) passes it. This check reads
what the compiler made instead: the undefined symbols of every object file the
launcher executable carries, outside zav-launcher-platform/. A call of the C
library that names a file or folder, walks a folder, makes a temporary file,
starts or replaces a program or enters the kernel directly, a std::filesystem
function that looks at the disk, or a file stream is an error there, however
the source spelled it. std::filesystem::path stays fine as a value.

An object counts as the platform's when every source it compiles lies in
zav-launcher-platform/. Inline functions of a header are compiled into the
objects that use them, so a platform header keeps its OS calls in its .cpp.

Usage: check_os_symbols.py SOURCE_DIR OBJECT_LIST COMPILE_COMMANDS
OBJECT_LIST holds the product's object files, one a line (the build writes
it); COMPILE_COMMANDS is the build's compile_commands.json. Prints each call
found with the function that makes it and the sources of its object; exits 1
when there is one.
"""

import json
import os
import platform
import re
import shlex
import subprocess
import sys

import os_call_families

C_CALLS = os_call_families.C_CALLS

# std::filesystem: everything but the value types looks at the disk
# (directory_entry's members refresh from it).
FS_NAMESPACES = ("std::filesystem::", "std::experimental::filesystem::")
FS_VALUES = re.compile(
    r"^std::(?:experimental::)?filesystem::(?:v1::)?(?:__cxx11::)?"
    r"(?:path\b|filesystem_error\b|hash_value\()")
# A type whose every use walks the disk, wherever it is named (a
# shared_ptr of the iterator's state, ...).
FS_DISK_TYPES = re.compile(r"filesystem::(?:v1::)?(?:__cxx11::)?(?:_Dir\b|_Dir_stack\b|"
                           r"(?:recursive_)?directory_iterator\b|directory_entry\b)")
FILE_STREAMS = re.compile(r"^std::(?:basic_ifstream|basic_ofstream|basic_fstream|basic_filebuf|"
                          r"__basic_file)<")
# What nm and c++filt put before a class's data ("vtable for std::...").
SPECIAL_DATA = re.compile(r"^(?:typeinfo for |typeinfo name for |vtable for |VTT for |"
                          r"construction vtable for )")


def verdict(symbol, demangled):
    """What a call of this undefined symbol does to the disk, or None."""
    if symbol in C_CALLS:
        return C_CALLS[symbol]
    family = os_call_families.symbol_verdict(symbol)
    if family:
        return family
    name = SPECIAL_DATA.sub("", demangled)
    if FILE_STREAMS.match(name):
        return "a file stream"
    if FS_DISK_TYPES.search(name):
        return "a std::filesystem disk call"
    if name.startswith(FS_NAMESPACES) and not FS_VALUES.match(name):
        return "a std::filesystem disk call"
    return None


def demangle(symbols):
    symbols = list(symbols)
    if not symbols:
        return {}
    run = subprocess.run(["c++filt"], input="\n".join(symbols) + "\n", capture_output=True,
                         text=True, check=True)
    return dict(zip(symbols, run.stdout.splitlines()))


def undefined_symbols(objects):
    """{object: [undefined symbol, ...]} as nm reads them."""
    found = {obj: [] for obj in objects}
    for start in range(0, len(objects), 200):
        batch = objects[start:start + 200]
        run = subprocess.run(["nm", "-u", "-A", "--"] + batch, capture_output=True, text=True,
                             check=True)
        for line in run.stdout.splitlines():
            obj, _, rest = line.rpartition(": ")
            if not obj:  # nm prints "file:" alone before a symbol-less object's nothing
                continue
            symbol = rest.split()[-1]
            found.setdefault(obj, []).append(symbol)
    return found


SYMBOL_LINE = re.compile(r"^([0-9a-f]+) (.{7}) (\S+)\t([0-9a-f]+) (.*)$")
RELOCATIONS_FOR = re.compile(r"^RELOCATION RECORDS FOR \[(.*)\]:$")
RELOCATION_LINE = re.compile(r"^([0-9a-f]+) +(\S+) +(\S+?)(?:[-+]0x[0-9a-f]+)?$")


def callers(obj, wanted):
    """{symbol: {name of the function or section that refers to it}} for the
    symbols in wanted, read from the object's relocations."""
    run = subprocess.run(["objdump", "-tr", obj], capture_output=True, text=True, check=True)
    functions, references, section = {}, [], None
    for line in run.stdout.splitlines():
        match = SYMBOL_LINE.match(line)
        if match and "F" in match.group(2):
            start, size = int(match.group(1), 16), int(match.group(4), 16)
            functions.setdefault(match.group(3), []).append((start, size, match.group(5)))
            continue
        match = RELOCATIONS_FOR.match(line)
        if match:
            section = match.group(1)
            continue
        match = RELOCATION_LINE.match(line)
        if match and section and match.group(3) in wanted and section != ".eh_frame":
            references.append((section, int(match.group(1), 16), match.group(3)))
    found = {}
    for section, offset, symbol in references:
        owner = next((name for start, size, name in functions.get(section, ())
                      if start <= offset < start + size), section)
        found.setdefault(symbol, set()).add(owner)
    return found


# libstdc++'s atomic waits (std::atomic::wait, semaphores, latches, barriers,
# stop tokens) are inline and call syscall(SYS_futex, ...) from whatever object
# uses them: a raw call with that constant number is the standard library's.
FUTEX_NUMBERS = {"x86_64": 202}
FUNCTION_LINE = re.compile(r"^[0-9a-f]+ <(.+)>:$")
INSTRUCTION_LINE = re.compile(r"^ *([0-9a-f]+):\t(\S+)(?: +([^\t]*))?(?:\t[0-9a-f]+: R_\S+\t(\S+?)"
                              r"(?:[-+]0x[0-9a-f]+)?)?$")
JUMP_TARGET = re.compile(r"^([0-9a-f]+) <")


def raw_calls_beyond_futex(obj):
    """The functions of obj that call syscall with a number other than the
    futex one (or one the code does not show for certain) or take its address."""
    futex = FUTEX_NUMBERS.get(platform.machine())
    run = subprocess.run(["objdump", "-dr", "-w", "--no-show-raw-insn", obj], capture_output=True,
                         text=True, check=True)
    functions, code = [], None
    for line in run.stdout.splitlines():
        match = FUNCTION_LINE.match(line)
        if match:
            code = []
            functions.append((match.group(1), code))
            continue
        match = INSTRUCTION_LINE.match(line)
        if match and code is not None:
            code.append((int(match.group(1), 16), match.group(2), match.group(3) or "",
                         match.group(4)))
    owners = set()
    for function, code in functions:
        targets = {int(jump.group(1), 16) for _, mnemonic, operands, _ in code
                   if mnemonic.startswith("j") and (jump := JUMP_TARGET.match(operands))}
        for i, (_, mnemonic, _, symbol) in enumerate(code):
            if symbol == "syscall" and (mnemonic not in ("call", "jmp") or
                                        syscall_number(code[:i + 1], targets) != futex):
                owners.add(function)
    return owners


def syscall_number(code, targets):
    """The constant that every way into the last instruction (a call) leaves
    in its first argument, or None."""
    if code[-1][0] in targets:
        return None
    for address, mnemonic, operands, _ in reversed(code[:-1]):
        if operands.endswith((",%edi", ",%rdi")):
            match = re.fullmatch(r"\$0x([0-9a-f]+),%[er]di", operands)
            return int(match.group(1), 16) if mnemonic == "mov" and match else None
        if mnemonic == "call" or address in targets:
            return None
    return None


def compile_entries(compile_commands):
    """{object file: (folder, compile arguments, sources)} from the build's
    compile_commands.json, a unity batch read for the sources it includes."""
    with open(compile_commands, encoding="utf-8") as listing:
        entries = json.load(listing)
    found = {}
    for entry in entries:
        words = shlex.split(entry["command"])
        output = os.path.normpath(os.path.join(entry["directory"], words[words.index("-o") + 1]))
        source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        included = []
        if "/Unity/unity_" in source:
            with open(source, encoding="utf-8") as batch:
                included = re.findall(r'^#include "(.*)"$', batch.read(), re.M)
        found[output] = (entry["directory"], words,
                         [os.path.normpath(s) for s in included] or [source])
    return found


def is_platform(sources, platform_dir):
    return all(s.startswith(os.path.normpath(platform_dir) + os.sep) for s in sources)


def findings(objects, sources, platform_dir):
    """[(object, its sources, symbol, what it does, callers)] for the objects
    outside the platform layer."""
    checked = [obj for obj in objects if not is_platform(sources.get(obj, [obj]), platform_dir)]
    symbols = undefined_symbols(checked)
    names = demangle({s for found in symbols.values() for s in found})
    result = []
    for obj in checked:
        bad = {s: verdict(s, names.get(s, s)) for s in symbols.get(obj, [])}
        bad = {s: kind for s, kind in bad.items() if kind}
        if not bad:
            continue
        owners = callers(obj, bad)
        if "syscall" in bad:
            owners["syscall"] = raw_calls_beyond_futex(obj)
            if not owners["syscall"]:
                del bad["syscall"]
        owner_names = demangle({o for found in owners.values() for o in found})
        for symbol, kind in sorted(bad.items()):
            found = sorted(owner_names.get(o, o) for o in owners.get(symbol, ()))
            result.append((obj, sources.get(obj, [obj]), names.get(symbol, symbol), kind, found))
    return result


def shown(path, root):
    return os.path.relpath(path, root) if path.startswith(root + os.sep) else path


def report(result, root):
    for obj, srcs, symbol, kind, owners in result:
        where = ", ".join(shown(s, root) for s in srcs)
        print(f"{'; '.join(owners) or '?'} uses {symbol} ({kind}) outside zav-launcher-platform/"
              f"\n    in {shown(obj, root)}, compiled from {where}")


def read_objects(object_list):
    with open(object_list, encoding="utf-8") as listing:
        return [os.path.normpath(line.strip()) for line in listing if line.strip()]


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().split("\n\n")[-1], file=sys.stderr)
        return 2
    root, object_list, compile_commands = (os.path.abspath(a) for a in argv[1:])
    objects = read_objects(object_list)
    missing = [obj for obj in objects if not os.path.exists(obj)]
    if not objects or missing:
        print(f"no object to read: build the product first ({len(missing)} of {len(objects)} "
              f"missing, e.g. {missing[:1]})")
        return 1
    sources = {obj: entry[2] for obj, entry in compile_entries(compile_commands).items()}
    result = findings(objects, sources, os.path.join(root, "zav-launcher-platform"))
    report(result, root)
    if result:
        print(f"{len(result)} disk or process call(s) outside the platform layer")
        return 1
    print(f"no disk or process call outside the platform layer in {len(objects)} objects")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
