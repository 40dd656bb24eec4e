#!/usr/bin/env python3
"""Fails when product code outside the platform layer touches the disk itself.

The product's libraries (every zav-* folder: the core, the launcher, the
release documents) reach files and folders only through
zav-launcher-platform/, whose calls work from folder handles and never follow
a link they were not asked to. A std::filesystem call that looks at the disk
(create_directories, remove_all, directory_iterator, symlink_status, ...), a
C stream or file stream opened on a path, a libc file call, or a name of the
libraries' file and program-start families (os_call_families.py: GIO, the
toolkit's file loaders, OpenSSL's loaders that take a path, libcurl's options
that name a file) resolves every component of its path instead, so one found
here is an error. std::filesystem::path stays fine as a value. Test code
(tests/ and fuzz/ folders, whatever a product file is named) and the platform
layer itself are not looked at.

It reads the code's tokens (cpp_source.py), so comments, literals and digit
separators hide nothing, and it follows how a file names std::filesystem: a
namespace alias (an alias of one too, or a macro: #define DISK
std::filesystem), a using-directive or a using-declaration makes the plain
name a disk call to the end of its block. A using-declaration of a disk call
is one itself: in a shared header it reaches every file that includes it. A C
call counts called (after a C-style cast too: (void)unlink(name)), with its
address taken (&::unlink), as the value auto takes (auto f = popen;) or as an
object-like macro's body (#define OPEN fopen, #define RM ::unlink); an include
whose header a macro names is refused, as nothing tells what it brings in.
Prints each call found with its file and line; exits 1 when there is one. It
runs before the build and names the line, but reads only the spellings it
knows (a call found by argument-dependent lookup alone and a macro from a
header pass it): check_os_symbols.py reads the built objects' symbols, which
no spelling evades.
"""

import os
import sys

import os_call_families

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import cpp_source  # noqa: E402

# Every product library at the top of the tree (cpp_source.product_tops) is
# read but the platform layer itself.
PLATFORM = "zav-launcher-platform"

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
# The C library's calls the symbol check knows (os_call_families.C_CALLS, the
# compiler's own internal names aside) and a few that take a name and a
# handle alike. C's remove() is read apart: unqualified it reads like the call
# of a member remove() the file layer's classes have, and std::remove is also
# the algorithm, which takes a range.
LIBC_CALLS = frozenset(name for name in os_call_families.C_CALLS
                       if not name.startswith("_") and name != "remove") | {
    "fdopen", "fstatat", "fdopendir",
}
STREAMS = {"ifstream", "ofstream", "fstream", "basic_ifstream", "basic_ofstream", "basic_fstream"}
STREAM_HEADERS = {"fstream", "fcntl.h", "dirent.h", "sys/stat.h"}
# The namespaces of the disk calls, as a qualifier spells them.
FILESYSTEM = {"std::filesystem", "::std::filesystem", "std::experimental::filesystem",
              "::std::experimental::filesystem"}
STD = {"std", "::std"}
MEMBER_ACCESS = {".", "->", ".*", "->*"}
# What stands before a name that starts an expression, so a plain name there
# is a call of the C function (a declaration has a type before the name).
EXPRESSION_START = {
    "(", "[", "{", "}", ";", ",", "=", "!", "?", ":", "&", "|", "^", "~", "+", "-", "*", "/", "%",
    "<", "&&", "||", "==", "!=", "<=", ">=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=",
    "<<", "<<=", ">>=", "return", "co_return", "co_await", "throw", "else", "do", "case", "not",
    "and", "or",
}
CONDITIONS = {"if", "while", "for", "switch"}
CAST_PUNCT = {"::", "*", "&", "<", ">", ","}
# Words before a "::" that starts a global name (using ::unlink, return ::stat(...)).
KEYWORDS = {"using", "return", "co_return", "throw", "case", "else", "do", "new", "delete", "and",
            "or", "not", "const", "static", "extern", "inline", "constexpr", "auto"}


def qualifier(code, index):
    """The qualifier written before the name at `index` ("" when none, "::"
    for the global one alone, else "std::filesystem" or "::std") and the index
    where it starts."""
    parts, start = [], index
    while start >= 1 and code[start - 1].text == "::":
        # #define RM ::unlink: the macro's name is no qualifier.
        if start >= 2 and code[start - 2].kind == "name" and not is_macro_name(code, start - 2) \
                and code[start - 2].text not in KEYWORDS:
            parts.insert(0, code[start - 2].text)
            start -= 2
        else:
            parts.insert(0, "")
            start -= 1
            break
    return ("::" if parts == [""] else "::".join(parts)), start


def is_macro_name(code, index):
    return code[index].directive == "define" and index >= 1 and code[index - 1].text == "define"


def qualified_name(code, index, stop):
    """The name written from `index` up to the token `stop` ("std::filesystem"),
    or None when something else stands in between."""
    end = index
    while end < len(code) and (code[end].kind == "name" or code[end].text == "::"):
        end += 1
    if end >= len(code) or code[end].text != stop or end == index:
        return None
    return "".join(t.text for t in code[index:end])


def macro_body(code, index):
    """The text of an object-like macro's body that starts at `index`."""
    end = index
    while end < len(code) and code[end].directive == "define" and \
            code[end].line == code[index].line:
        end += 1
    return "".join(t.text for t in code[index:end])


def block_end(code, index):
    """The index past the block that holds the token at `index`."""
    depth = code[index].depth
    return next((i for i in range(index, len(code)) if code[i].depth < depth), len(code))


class Names:
    """How a file reaches std::filesystem and std: its aliases (namespace fs =
    std::filesystem), using-directives and using-declarations, each over the
    tokens it covers (to the end of its block)."""

    def __init__(self, code):
        self.filesystem = set(FILESYSTEM) | {"fs"}
        self.spans = []  # (first, past the last, "filesystem" | "std" | "std:name" | ...)
        # An alias of an alias too, in the order they are written.
        for index, token in enumerate(code[:-3]):
            if token.text == "namespace" and code[index + 1].kind == "name" and \
                    code[index + 2].text == "=" and \
                    qualified_name(code, index + 3, ";") in self.filesystem:
                self.filesystem.add(code[index + 1].text)
            # #define DISK std::filesystem: the macro's name qualifies as the namespace.
            elif is_macro_name(code, index + 1) and macro_body(code, index + 2) in self.filesystem:
                self.filesystem.add(code[index + 1].text)
        for index, token in enumerate(code[:-2]):
            if token.text != "using":
                continue
            end = block_end(code, index)
            if code[index + 1].text == "namespace":
                named = qualified_name(code, index + 2, ";")
                if named in self.filesystem or named == "filesystem":
                    self.spans.append((index, end, "filesystem"))
                elif named in STD:
                    self.spans.append((index, end, "std"))
                continue
            named = qualified_name(code, index + 1, ";")
            if named and "::" in named.strip(":"):
                space, name = named.rsplit("::", 1)
                if space in self.filesystem:
                    self.spans.append((index, end, "filesystem:" + name))
                elif space in STD:
                    self.spans.append((index, end, "std:" + name))

    def covers(self, index, kind):
        return any(first <= index < last and held == kind for first, last, held in self.spans)

    def is_filesystem(self, space, index, name):
        """Whether `name`, qualified by `space` at token `index`, is std::filesystem's."""
        if space in self.filesystem:
            return True
        if space == "filesystem":
            return self.covers(index, "std")
        return space == "" and (self.covers(index, "filesystem") or
                                self.covers(index, "filesystem:" + name))

    def is_std(self, space, index, name):
        return space in STD or space == "" and (self.covers(index, "std") or
                                                self.covers(index, "std:" + name))


def starts_expression(code, start, brackets):
    """Whether a name whose qualifier starts at token `start` begins an
    expression (a statement, an argument, an operand, a macro's body)."""
    if start == 0:
        return True
    before = code[start - 1]
    if before.directive == "define":
        if before.kind == "name" and start >= 2 and code[start - 2].text == "define":
            return True
        opening = brackets.get(start - 1)
        if before.text == ")" and opening is not None and opening >= 2 and \
                code[opening - 2].text == "define":
            return True
    if before.text in ("&", "*") and start >= 2 and (
            code[start - 2].kind == "name" and code[start - 2].text not in EXPRESSION_START or
            code[start - 2].text == ">"):
        return False  # a declarator: static const Seam& system();
    if before.text in EXPRESSION_START:
        return True
    if before.text == ")":  # if (...) open(...), or a cast: (void)unlink(...)
        opening = brackets.get(start - 1)
        return opening is not None and opening >= 1 and (
            code[opening - 1].text in CONDITIONS or is_cast(code, opening, start - 1, brackets))
    return False


def is_cast(code, opening, closing, brackets):
    """Whether the parentheses from `opening` to `closing` are a C-style cast:
    they start an expression and hold a type alone ((void), (int),
    (std::size_t), (const char*))."""
    inner = code[opening + 1:closing]
    return bool(inner) and all(t.kind == "name" or t.text in CAST_PUNCT for t in inner) and \
        inner[-1].text not in ("::",) and starts_expression(code, opening, brackets)


def taken_by_auto(code, start, index):
    """Whether the name at `index` (its qualifier from `start`) is the value
    of a variable made by auto: auto f = popen; auto* g = ::fopen;"""
    if start < 3 or code[start - 1].text != "=" or index + 1 >= len(code) or \
            code[index + 1].text != ";":
        return False
    first = start - 2
    while first > 0 and code[first - 1].text in ("*", "&", "const", "auto"):
        first -= 1
    return code[first].text == "auto" or code[first - 1].text == "auto" if first >= 1 else False


def using_declares_call(space, name, names, index):
    """Whether a using-declaration brings a disk call into scope (using
    ::unlink; using std::filesystem::remove_all;): in a shared header it
    reaches every file that includes it."""
    if space in names.filesystem or space == "filesystem" and names.covers(index, "std"):
        return name in FS_CALLS
    return space in ("::", "std", "::std") and name in LIBC_CALLS


def findings(path):
    raw = cpp_source.read_source(path)
    code = cpp_source.tokens(raw)
    brackets = cpp_source.matching_brackets(code)
    names = Names(code)
    found = []
    for index, token in enumerate(code):
        if token.directive in cpp_source.INCLUDE_DIRECTIVES and token.kind in ("header", "string"):
            header = token.text[1:-1].strip()
            if header in STREAM_HEADERS:
                found.append((token.line, "#include <" + header + ">"))
            continue
        if token.directive in cpp_source.INCLUDE_DIRECTIVES and token.kind == "name" and \
                code[index - 1].text == token.directive:
            # No check can tell which header a macro names.
            found.append((token.line, f"#{token.directive} {token.text}"))
            continue
        if token.kind != "name":
            continue
        space, start = qualifier(code, index)
        if start > 0 and code[start - 1].text in MEMBER_ACCESS:
            continue  # a member (a.open(), pointer->rename())
        called = index + 1 < len(code) and code[index + 1].text == "("
        # Named where no call follows: its address taken (&::unlink), or the
        # body of an object-like macro (#define OPEN fopen).
        named = start > 0 and code[start - 1].text == "&" and \
            starts_expression(code, start - 1, brackets) or \
            token.directive == "define" and starts_expression(code, start, brackets) or \
            taken_by_auto(code, start, index)
        if start >= 1 and code[start - 1].text == "using" and \
                using_declares_call(space, token.text, names, index):
            found.append((token.line, f"using {space if space == '::' else space + '::'}"
                                       f"{token.text}"))
            continue
        spelled = (space if space in ("", "::") else space + "::") + token.text
        if token.text in FS_CALLS and names.is_filesystem(space, index, token.text) and \
                (space and space != "::" or starts_expression(code, start, brackets)) and \
                (called or named or space in names.filesystem and code[start - 1].text != "using"):
            found.append((token.line, spelled))
        elif token.text in FS_TYPES and names.is_filesystem(space, index, token.text):
            found.append((token.line, spelled))
        elif token.text in STREAMS and names.is_std(space, index, token.text):
            found.append((token.line, spelled))
        elif token.text in LIBC_CALLS and (called or named):
            # ::stat and std::fopen are the C functions, Folder::open is not.
            if space in ("::", "std", "::std"):
                found.append((token.line, spelled))
            elif not space and starts_expression(code, start, brackets):
                found.append((token.line, spelled))
        elif token.text == "remove" and space in ("::", "std", "::std") and \
                (named or called and
                 cpp_source.call_arguments(code, index + 1, brackets, angles=True) == 1):
            found.append((token.line, spelled))
    # The libraries' file and program-start families, wherever their names
    # stand in code (a call split across lines included).
    text = cpp_source.code_text(raw, code)
    for offset, spelling in os_call_families.source_findings(text):
        found.append((text.count("\n", 0, offset) + 1, spelling))
    return sorted(found)


def main():
    root = os.path.abspath(
        sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
    count = 0
    for path in cpp_source.product_files(root, (PLATFORM,)):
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
