#!/usr/bin/env python3
"""Fails when product code writes a system error's text itself.

The text of a failed system call is made in one place,
zav_portable::system_error_text ("{message} (os error N)"), so that every
layer shows it the same way. Anywhere else in the product's libraries (every
zav-* folder, the platform layer included; tests/ and fuzz/ folders are not
looked at) each of these is a second writing of it:
- a message() call on an error code or a category, as far as the file
  shows (e.code().message(), std::system_category().message(errno), ec.message()
  on a name declared as one or as an alias of one): a class of the product's
  own may have a message() of its own;
- strerror and its variants, g_strerror, perror;
- a printf-style format's %m, the C library's error() and warn() families and
  their headers (<error.h>, <err.h>), which print errno's text;
- what() of a std::system_error, std::filesystem::filesystem_error or
  std::ios_base::failure (a caught one, a variable, one made by auto, a
  temporary, under its own name, an alias of it, a stream's ::failure or a
  class derived from one, or through a reference or pointer to its base bound
  to one), whose text is the message without its number;
- either member taken by its class's name to be called later
  (&std::error_code::message, &std::system_error::what).

Reads the code's tokens, so comments, literals and digit separators hide
nothing. Prints each one found with its file and line; exits 1 when there is
one.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import cpp_source  # noqa: E402

# The one place that writes the text.
THE_ONE_PLACE = os.path.join("zav-portable", "system_error_text.h")
MEMBER_ACCESS = {".", "->"}
# The exceptions whose what() is a system error's message.
SYSTEM_ERRORS = {"system_error", "filesystem_error"}
DECLARATOR_PARTS = {"const", "volatile", "&", "&&", "*"}
# The classes whose ::failure is std::ios_base::failure.
STREAM_CLASSES = {"ios_base", "ios", "basic_ios", "istream", "ostream", "iostream", "ifstream",
                  "ofstream", "fstream", "basic_istream", "basic_ostream", "basic_iostream",
                  "basic_ifstream", "basic_ofstream", "basic_fstream", "stringstream",
                  "istringstream", "ostringstream"}
# The C library's calls that print errno's text: error(status, errnum, format,
# ...) and its kind (<error.h>), warn(format, ...) and its kind (<err.h>), by
# the fewest arguments each takes.
ERRNO_PRINTERS = {"error": 3, "error_at_line": 5, "warn": 1, "vwarn": 2, "err": 2, "verr": 3}
ERRNO_HEADERS = {"error.h", "err.h"}
# A format's %m is errno's text: the printf family (every name ending in
# printf) and these.
FORMAT_CALLS = {"syslog", "vsyslog", "g_message", "g_warning", "g_critical", "g_error",
                "g_debug", "g_info", "g_log", "error", "error_at_line", "warn", "warnx", "err",
                "errx"}
ERRNO_CONVERSION = re.compile(r"(?<!%)(?:%%)*%m")
# The types whose message() is a system error's text, and the calls that
# return one (besides a category's own, every name ending in _category).
ERROR_CODES = {"error_code", "error_condition", "error_category"}
ERROR_CODE_CALLS = {"code", "category", "make_error_code", "make_error_condition",
                    "default_error_condition"}


def is_system_error_type(code, index, aliases=frozenset()):
    """Whether the name at `index` names one of SYSTEM_ERRORS (or
    ios_base::failure), itself or by one of the file's `aliases` of them."""
    token = code[index]
    if token.kind != "name" or index > 0 and code[index - 1].text in MEMBER_ACCESS:
        return False
    if token.text in SYSTEM_ERRORS or token.text in aliases:
        return True
    return token.text == "failure" and index >= 2 and code[index - 1].text == "::" and \
        code[index - 2].text in STREAM_CLASSES


def is_error_code_type(code, index, aliases=frozenset()):
    """Whether the name at `index` names one of ERROR_CODES, itself or by one
    of the file's `aliases` of them."""
    token = code[index]
    if token.kind != "name" or index > 0 and code[index - 1].text in MEMBER_ACCESS:
        return False
    return token.text in ERROR_CODES or token.text in aliases


def type_aliases(code, is_type=is_system_error_type):
    """The names a file gives the types `is_type` names (using SysErr =
    std::system_error; typedef std::system_error SysErr; a class derived from
    one), an alias of an alias included."""
    aliases = set()
    for _ in range(3):  # an alias of an alias of an alias
        for index, token in enumerate(code[:-3]):
            if token.text in ("class", "struct") and code[index + 1].kind == "name":
                # A class derived from one: class DiskError : public std::system_error {
                end = next((i for i in range(index + 2, len(code))
                            if code[i].text in ("{", ";")), len(code))
                if code[index + 2].text in (":", "final") and any(
                        is_type(code, i, aliases) for i in range(index + 2, end)):
                    aliases.add(code[index + 1].text)
            elif token.text == "using" and code[index + 1].kind == "name" and \
                    code[index + 2].text == "=":
                end = next((i for i in range(index + 3, len(code)) if code[i].text == ";"),
                           len(code))
                if any(is_type(code, i, aliases) for i in range(index + 3, end)):
                    aliases.add(code[index + 1].text)
            elif token.text == "typedef":
                end = next((i for i in range(index + 1, len(code)) if code[i].text == ";"),
                           len(code))
                if end - 1 > index + 1 and code[end - 1].kind == "name" and any(
                        is_type(code, i, aliases) for i in range(index + 1, end - 1)):
                    aliases.add(code[end - 1].text)
    return frozenset(aliases)


def typed_names(code, brackets, aliases, is_type=is_system_error_type):
    """[(name, first token index, last token index)]: where a name stands for
    an object of a type `is_type` names (a catch or function parameter in its
    body, a variable to the end of its block, one made by `auto name =
    std::system_error(...)` included)."""
    names = []
    for index in range(len(code)):
        if code[index].text == "auto":
            # auto [const] [&] name = system_error(...) or name{system_error(...)}
            after = index + 1
            while after < len(code) and code[after].text in DECLARATOR_PARTS:
                after += 1
            if after + 2 < len(code) and code[after].kind == "name" and \
                    code[after + 1].text in ("=", "{", "("):
                start = after + 2
                while start + 1 < len(code) and code[start + 1].text == "::":
                    start += 2
                if is_type(code, start, aliases):
                    depth = code[after].depth
                    end = next((i for i in range(after, len(code)) if code[i].depth < depth),
                               len(code))
                    names.append((code[after].text, after, end))
            continue
        if not is_type(code, index, aliases):
            continue
        after = index + 1
        while after < len(code) and code[after].text in DECLARATOR_PARTS:
            after += 1
        if after + 1 >= len(code) or code[after].kind != "name":
            continue
        follower = code[after + 1].text
        depth = code[after].depth
        if follower in (")", ","):
            # A parameter: its scope is the body after the parameter list.
            body = next((i for i in range(after + 1, len(code))
                         if code[i].depth == depth and code[i].text in ("{", ";")), None)
            if body is not None and code[body].text == "{" and body in brackets:
                names.append((code[after].text, body, brackets[body]))
        elif follower in (";", "=", "(", "{"):
            end = next((i for i in range(after, len(code)) if code[i].depth < depth), len(code))
            names.append((code[after].text, after, end))
    return names + base_references(code, names)


def base_references(code, names):
    """[(name, first, last)] for every reference or pointer bound to a system
    error (const std::exception& base = error; auto* p = &error;): its what()
    is the same text."""
    found = []
    for _ in range(3):  # a reference to a reference
        known = names + found
        for index in range(1, len(code) - 3):
            if code[index].kind != "name" or code[index - 1].text not in ("&", "*", "&&") or \
                    code[index + 1].text not in ("=", "{", "("):
                continue
            source = index + 2 + (code[index + 2].text == "&")
            if source + 1 < len(code) and code[source + 1].text in (";", "}", ")") and any(
                    name == code[source].text and first <= source < last
                    for name, first, last in known):
                depth = code[index].depth
                end = next((i for i in range(index, len(code)) if code[i].depth < depth),
                           len(code))
                entry = (code[index].text, index, end)
                if entry not in known and entry not in found:
                    found.append(entry)
    return found


def format_call(code, index):
    """The name of the call whose arguments hold the token at `index`, when
    it takes a printf format (FORMAT_CALLS), else None."""
    depth = 0
    for i in range(index - 1, 0, -1):
        if code[i].text == ")":
            depth += 1
        elif code[i].text == "(":
            if depth == 0:
                name = code[i - 1].text
                return name if code[i - 1].kind == "name" and (
                    name.endswith("printf") or name in FORMAT_CALLS) else None
            depth -= 1
        elif code[i].text in (";", "{", "}"):
            return None
    return None


def is_error_code(code, index, brackets, error_codes):
    """Whether the object that ends at `index` is an error code or a category,
    as far as the file shows: a name declared with one of their types, or
    what a call that makes one returns (e.code(), std::system_category(),
    std::error_code(...)). A class of the product's own has a message() of its
    own."""
    if code[index].text == ")" and index in brackets and brackets[index] > 0:
        call = code[brackets[index] - 1].text
        return call in ERROR_CODES or call in ERROR_CODE_CALLS or call.endswith("_category")
    return any(name == code[index].text and first <= index < last
               for name, first, last in error_codes)


def findings(text):
    """[(line, spelling)] of every hand-made system error text in the source."""
    code = cpp_source.tokens(text)
    brackets = cpp_source.matching_brackets(code)
    aliases = type_aliases(code)
    code_aliases = type_aliases(code, is_error_code_type)
    error_codes = typed_names(code, brackets, code_aliases, is_error_code_type)
    found = []
    for index, token in enumerate(code):
        before = code[index - 1].text if index > 0 else ""
        called = index + 1 < len(code) and code[index + 1].text == "("
        # A member named by its class, to be called later (&std::error_code::message).
        if token.kind == "name" and before == "::" and index >= 2 and (
                token.text == "message" and code[index - 2].text in ERROR_CODES or
                token.text == "what" and is_system_error_type(code, index - 2, aliases)):
            found.append((token.line, f"{code[index - 2].text}::{token.text}"))
            continue
        if token.directive == "include" and token.kind in ("header", "string") and \
                token.text[1:-1].strip() in ERRNO_HEADERS:
            found.append((token.line, f"#include <{token.text[1:-1].strip()}>"))
            continue
        if token.kind == "string" and ERRNO_CONVERSION.search(token.text) and \
                format_call(code, index) is not None:
            found.append((token.line, f"%m in {format_call(code, index)}()"))
            continue
        if token.kind != "name" or not called:
            continue
        if token.text in ERRNO_PRINTERS and before not in MEMBER_ACCESS and \
                (code[index - 1].kind != "name" or before in ("return", "else", "do")) and \
                (before != "::" or index < 2 or code[index - 2].kind != "name") and \
                cpp_source.call_arguments(code, index + 1, brackets) >= ERRNO_PRINTERS[token.text]:
            found.append((token.line, token.text))
            continue
        if token.text == "message" and before in MEMBER_ACCESS and \
                is_error_code(code, index - 2, brackets, error_codes):
            found.append((token.line, before + "message()"))
        elif (token.text.startswith("strerror") or token.text in ("perror", "g_strerror")) and \
                before not in MEMBER_ACCESS:
            found.append((token.line, token.text))
    for name, first, last in typed_names(code, brackets, aliases):
        for index in range(first, last - 2):
            if code[index].text == name and code[index].kind == "name" and \
                    code[index + 1].text in MEMBER_ACCESS and code[index + 2].text == "what" and \
                    (index == 0 or code[index - 1].text not in MEMBER_ACCESS | {"::"}):
                found.append((code[index].line, f"{name}{code[index + 1].text}what() of a "
                              "system error"))
    # A temporary: std::system_error(code).what().
    for index in range(len(code) - 3):
        if is_system_error_type(code, index, aliases) and code[index + 1].text in ("(", "{") and \
                index + 1 in brackets:
            close = brackets[index + 1]
            if close + 2 < len(code) and code[close + 1].text in MEMBER_ACCESS and \
                    code[close + 2].text == "what":
                found.append((code[close + 2].line, "what() of a system error"))
    return sorted(set(found))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    root = os.path.abspath(root)
    count = 0
    for path in cpp_source.product_files(root):
        relative = os.path.relpath(path, root)
        if relative == THE_ONE_PLACE:
            continue
        for number, spelling in findings(cpp_source.read_source(path)):
            print(f"{relative}:{number}: writes a system error's text itself ({spelling}); "
                  "use zav_portable::system_error_text")
            count += 1
    if count:
        print(f"{count} system error text(s) made outside zav_portable::system_error_text")
        return 1
    print("every system error text is made by zav_portable::system_error_text")
    return 0


if __name__ == "__main__":
    sys.exit(main())
