#!/usr/bin/env python3
"""Fails when product code writes a system error's text itself.

The text of a failed system call is made in one place,
zav_portable::system_error_text ("{message} (os error N)"), so that every
layer shows it the same way. Anywhere else in the product's libraries (every
zav-* folder, the platform layer included; tests/ and fuzz/ folders are not
looked at) each of these is a second writing of it:
- a message() call on an error code or a category
  (e.code().message(), std::system_category().message(errno));
- strerror and its variants, perror;
- what() of a std::system_error, std::filesystem::filesystem_error or
  std::ios_base::failure (a caught one, a variable, one made by auto, a
  temporary, under its own name or an alias of it), whose text is the message
  without its number;
- either member taken by its class's name to be called later
  (&std::error_code::message, &std::system_error::what).

Reads the code's tokens, so comments, literals and digit separators hide
nothing. Prints each one found with its file and line; exits 1 when there is
one.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import cpp_source  # noqa: E402

# The one place that writes the text.
THE_ONE_PLACE = os.path.join("zav-portable", "system_error_text.h")
MEMBER_ACCESS = {".", "->"}
# The exceptions whose what() is a system error's message.
SYSTEM_ERRORS = {"system_error", "filesystem_error"}
DECLARATOR_PARTS = {"const", "volatile", "&", "&&", "*"}
# The types whose message() is a system error's text.
ERROR_CODES = {"error_code", "error_condition", "error_category"}


def is_system_error_type(code, index, aliases=frozenset()):
    """Whether the name at `index` names one of SYSTEM_ERRORS (or
    ios_base::failure), itself or by one of the file's `aliases` of them."""
    token = code[index]
    if token.kind != "name" or index > 0 and code[index - 1].text in MEMBER_ACCESS:
        return False
    if token.text in SYSTEM_ERRORS or token.text in aliases:
        return True
    return token.text == "failure" and index >= 2 and code[index - 1].text == "::" and \
        code[index - 2].text in ("ios_base", "ios")


def system_error_aliases(code):
    """The names a file gives the system errors' types (using SysErr =
    std::system_error; typedef std::system_error SysErr;), an alias of an
    alias included."""
    aliases = set()
    for _ in range(3):  # an alias of an alias of an alias
        for index, token in enumerate(code[:-3]):
            if token.text == "using" and code[index + 1].kind == "name" and \
                    code[index + 2].text == "=":
                end = next((i for i in range(index + 3, len(code)) if code[i].text == ";"),
                           len(code))
                if any(is_system_error_type(code, i, aliases) for i in range(index + 3, end)):
                    aliases.add(code[index + 1].text)
            elif token.text == "typedef":
                end = next((i for i in range(index + 1, len(code)) if code[i].text == ";"),
                           len(code))
                if end - 1 > index + 1 and code[end - 1].kind == "name" and any(
                        is_system_error_type(code, i, aliases) for i in range(index + 1, end - 1)):
                    aliases.add(code[end - 1].text)
    return frozenset(aliases)


def system_error_names(code, brackets, aliases):
    """[(name, first token index, last token index)]: where a name stands for a
    system error (a catch or function parameter in its body, a variable to the
    end of its block, one made by `auto name = std::system_error(...)`
    included)."""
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
                if is_system_error_type(code, start, aliases):
                    depth = code[after].depth
                    end = next((i for i in range(after, len(code)) if code[i].depth < depth),
                               len(code))
                    names.append((code[after].text, after, end))
            continue
        if not is_system_error_type(code, index, aliases):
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
    return names


def findings(text):
    """[(line, spelling)] of every hand-made system error text in the source."""
    code = cpp_source.tokens(text)
    brackets = cpp_source.matching_brackets(code)
    aliases = system_error_aliases(code)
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
        if token.kind != "name" or not called:
            continue
        if token.text == "message" and before in MEMBER_ACCESS:
            found.append((token.line, before + "message()"))
        elif (token.text.startswith("strerror") or token.text == "perror") and \
                before not in MEMBER_ACCESS:
            found.append((token.line, token.text))
    for name, first, last in system_error_names(code, brackets, aliases):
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
