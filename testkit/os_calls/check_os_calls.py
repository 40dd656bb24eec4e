#!/usr/bin/env python3
"""Fails when product code outside the platform layer touches the disk itself.

The product's libraries (every zav-* folder: the core, the launcher, the
release documents) reach files and folders only through
zav-launcher-platform/, whose calls work from folder handles and never follow a link they were not asked to. A std::filesystem call
that looks at the disk (create_directories, remove_all, directory_iterator,
symlink_status, ...), a C stream or file stream opened on a path, a libc
file call, or a name of the libraries' file and program-start families
(os_call_families.py: GIO, the toolkit's file loaders, OpenSSL's loaders that
take a path, libcurl's options that name a file) resolves every component of
its path instead, so one found here is an error. std::filesystem::path stays fine as a value. Tests (tests/ folders,
test-only sources) and the platform layer itself are not looked at.

Prints each call found with its file and line; exits 1 when there is one.
It runs before the build and names the line, but reads only the spellings it
has patterns for: check_os_symbols.py reads the built objects' symbols, which
no spelling evades.
"""

import os
import re
import sys

import os_call_families

# Every product library at the top of the tree but the platform layer itself,
# so a library added later is read without being listed here.
PRODUCT_PREFIX = "zav-"
PLATFORM = "zav-launcher-platform"
# Folders of test-only code inside the libraries.
TEST_FOLDERS = {"tests", "fuzz"}

FS_CALLS = (
    "absolute", "canonical", "copy", "copy_file", "copy_symlink", "create_directories",
    "create_directory", "create_directory_symlink", "create_hard_link", "create_symlink",
    "current_path", "equivalent", "exists", "file_size", "hard_link_count", "is_block_file",
    "is_character_file", "is_directory", "is_empty", "is_fifo", "is_other", "is_regular_file",
    "is_socket", "is_symlink", "last_write_time", "permissions", "proximate", "read_symlink",
    "relative", "remove", "remove_all", "rename", "resize_file", "space", "status",
    "symlink_status", "temp_directory_path", "weakly_canonical",
)
FS_TYPES = ("directory_iterator", "recursive_directory_iterator", "directory_entry")
LIBC_CALLS = (
    "fopen", "freopen", "fdopen", "tmpfile", "open", "openat", "creat", "opendir", "fdopendir",
    "stat", "lstat", "fstatat", "statx", "access", "faccessat", "mkdir", "mkdirat", "rmdir",
    "unlink", "unlinkat", "rename", "renameat", "renameat2", "link", "linkat", "symlink",
    "symlinkat", "readlink", "readlinkat", "realpath", "chmod", "fchmodat", "chown", "truncate",
    "mkstemp", "mkdtemp", "statvfs", "utimensat",
)
# A file's own names for std::filesystem ("namespace fs = std::filesystem;").
FS_ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::)?std::filesystem\s*;")


def fs_patterns(text):
    """The call and type patterns for std::filesystem as this file spells it."""
    names = ["std::filesystem", "fs"] + FS_ALIAS.findall(text)
    prefix = r"(?:" + "|".join(re.escape(n) for n in sorted(set(names))) + r")::"
    return (re.compile(r"\b" + prefix + r"(" + "|".join(FS_CALLS) + r")\s*\("),
            re.compile(r"\b" + prefix + r"(" + "|".join(FS_TYPES) + r")\b"))
# A libc call by name: what stands before the name tells a call of the C
# function (::stat, std::fopen, or a plain name where an expression starts)
# from a member (a.open(), Folder::open) or a declaration (File open(...)).
LIBC_NAME = re.compile(r"\b(" + "|".join(LIBC_CALLS) + r")\s*\(")
EXPRESSION_START = re.compile(r"(?:^|[(=!,{;&|?:+\-*/\[]|\breturn)\s*$")
STREAMS = re.compile(r"\bstd::(ifstream|ofstream|fstream|basic_ifstream|basic_ofstream|basic_fstream)\b")
STREAM_HEADER = re.compile(r'^\s*#\s*include\s*<(fstream|fcntl\.h|dirent\.h|sys/stat\.h)>')


def strip_comments_and_strings(text):
    """The source with comments and string or character literals blanked out,
    lines kept where they were."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i)
            delimiter = text[i + 2:open_paren]
            end = text.find(")" + delimiter + '"', open_paren)
            end = n if end < 0 else end + len(delimiter) + 2
            out.append('""' + "\n" * text.count("\n", i, end))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def product_files(root):
    libraries = sorted(name for name in os.listdir(root) if name.startswith(PRODUCT_PREFIX) and
                       name != PLATFORM and os.path.isdir(os.path.join(root, name)))
    for library in libraries:
        base = os.path.join(root, library)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if d not in TEST_FOLDERS)
            for name in sorted(filenames):
                if name.endswith((".h", ".hpp", ".cpp", ".cc", ".c")) and "_test" not in name:
                    yield os.path.join(dirpath, name)


def findings(path):
    with open(path, encoding="utf-8", errors="replace") as source:
        raw = source.read()
    found = []
    for number, line in enumerate(raw.splitlines(), 1):
        match = STREAM_HEADER.match(line)
        if match:
            found.append((number, "#include <" + match.group(1) + ">"))
    code = strip_comments_and_strings(raw)
    fs_call, fs_type = fs_patterns(code)
    for number, line in enumerate(code.splitlines(), 1):
        for pattern in (fs_call, fs_type, STREAMS):
            for match in pattern.finditer(line):
                found.append((number, match.group(0).rstrip("( ")))
        for match in LIBC_NAME.finditer(line):
            before = line[:match.start()]
            if before.endswith("::"):
                qualifier = re.search(r"(\w*)::$", before).group(1)
                if qualifier not in ("", "std"):
                    continue  # a member or another namespace's function
                found.append((number, qualifier + "::" + match.group(1)))
            elif not before.rstrip().endswith(("->", ".")) and EXPRESSION_START.search(before) \
                    and not before.rstrip().endswith("::"):
                found.append((number, match.group(1)))
    # The libraries' file and program-start families, wherever their names
    # stand (a call split across lines included).
    for offset, spelling in os_call_families.source_findings(code):
        found.append((code.count("\n", 0, offset) + 1, spelling))
    return sorted(found)


def main():
    root = os.path.abspath(
        sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
    count = 0
    for path in product_files(root):
        for number, call in findings(path):
            print(f"{os.path.relpath(path, root)}:{number}: {call} touches the disk outside "
                  "zav-launcher-platform/")
            count += 1
    if count:
        print(f"{count} disk call(s) outside the platform layer")
        return 1
    print("no disk call outside the platform layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
