"""The C++ reading the source checks share: the product's files and their
tokens.

A check that matched lines was blind wherever a line hides what the compiler
sees: a digit separator read as the start of a character literal (1'000), a
raw string, a comment inside a call, a call split over lines. The tokens here
are the compiler's own cut (comments dropped; string, character and raw-string
literals, numbers with their separators and preprocessor directives each one
unit), so a check reads code, never text that merely looks like it.
"""

import collections
import os

# Every product library sits at the top of the tree under this prefix, so one
# added later is read without being listed anywhere.
PRODUCT_PREFIX = "zav-"
# Folders of test-only code inside the libraries. Test code is told apart by
# its folder alone: a product file may well be named speed_test_clock.cpp.
TEST_FOLDERS = frozenset({"tests", "fuzz"})
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".inl", ".ipp", ".c", ".cc", ".cpp", ".cxx")


def product_tops(root, skipped=()):
    """The product's top folders of the tree, sorted, those in `skipped` left out."""
    return sorted(name for name in os.listdir(root) if name.startswith(PRODUCT_PREFIX) and
                  name not in skipped and os.path.isdir(os.path.join(root, name)))


def source_files(top, skipped_folders=TEST_FOLDERS):
    """Every C or C++ file below `top`, sorted, folders named in
    `skipped_folders` left out at any depth."""
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = sorted(d for d in dirnames if d not in skipped_folders)
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, name)


def product_files(root, skipped_tops=()):
    """Every product source file of the tree (no test folder), sorted."""
    for top in product_tops(root, skipped_tops):
        yield from source_files(os.path.join(root, top))


def read_source(path):
    with open(path, encoding="utf-8", errors="replace") as source:
        return source.read()


# kind: "name" (identifiers and keywords), "number", "string", "char",
# "header" (the <...> of an include), "punct", or "#" (the one that opens a
# directive). line: 1-based, where the token starts. offset: its index in the
# text. depth: the braces open around it (a brace itself counts outside).
# directive: the directive the token belongs to ("include", "define", ...),
# or None in plain code.
Token = collections.namedtuple("Token", "kind text line offset depth directive")

ENCODING_PREFIXES = {"u8", "u", "U", "L"}
RAW_PREFIXES = {"R", "u8R", "uR", "UR", "LR"}
INCLUDE_DIRECTIVES = {"include", "include_next", "import"}
PUNCTUATORS = sorted((
    "<=>", "<<=", ">>=", "->*", "...", "::", "->", ".*", "++", "--", "<<", ">>", "<=", ">=", "==",
    "!=", "&&", "||", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "##",
), key=len, reverse=True)


def _is_name_char(c):
    return c.isalnum() or c in "_$" or ord(c) >= 0x80


def tokens(text):
    """The tokens of a C++ source text, in order (see Token)."""
    out = []
    i, n = 0, len(text)
    line = 1
    depth = 0
    directive = None      # the directive of the current logical line
    line_start = True     # nothing but blanks since the last line end
    expect_directive_name = False

    def emit(kind, start, end):
        nonlocal line_start, expect_directive_name, directive
        token_text = text[start:end]
        out.append(Token(kind, token_text, line, start, depth, directive))
        line_start = False
        if expect_directive_name:
            expect_directive_name = False
            if kind == "name":
                directive = token_text
                out[-1] = out[-1]._replace(directive=directive)

    def literal_end(start, quote):
        """The end of a quoted literal whose opening quote is at `start`, its
        suffix included; an unterminated one ends at its line's end."""
        j = start + 1
        while j < n and text[j] != quote and text[j] != "\n":
            j += 2 if text[j] == "\\" else 1
        j = min(j + 1, n) if j < n and text[j] == quote else j
        while j < n and _is_name_char(text[j]):
            j += 1
        return j

    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            line_start = True
            directive = None
            expect_directive_name = False
        elif c == "\\" and text.startswith("\n", i + 1):
            line += 1  # a spliced line goes on the logical line it continues
            i += 2
        elif c == "\\" and text.startswith("\r\n", i + 1):
            line += 1
            i += 3
        elif c.isspace():
            i += 1
        elif text.startswith("//", i):
            j = i
            while j < n and text[j] != "\n":
                if text[j] == "\\" and text.startswith("\n", j + 1):
                    line += 1  # a comment's spliced line is comment too
                    j += 1
                j += 1
            i = j
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
        elif c == "#" and line_start:
            emit("#", i, i + 1)
            directive = "#"
            out[-1] = out[-1]._replace(directive=directive)
            expect_directive_name = True
            i += 1
        elif c == "<" and directive in INCLUDE_DIRECTIVES and out and out[-1].text == directive:
            end = text.find(">", i)
            newline = text.find("\n", i)
            end = (n - 1 if newline < 0 else newline - 1) if end < 0 or 0 <= newline < end else end
            emit("header", i, end + 1)
            i = end + 1
        elif c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            j = i + 1
            while j < n:
                if text[j] in "eEpP" and j + 1 < n and text[j + 1] in "+-":
                    j += 2
                elif text[j] == "'" and j + 1 < n and _is_name_char(text[j + 1]):
                    j += 2  # a digit separator
                elif _is_name_char(text[j]) or text[j] == ".":
                    j += 1
                else:
                    break
            emit("number", i, j)
            i = j
        elif _is_name_char(c):
            j = i + 1
            while j < n and _is_name_char(text[j]):
                j += 1
            word = text[i:j]
            if word in RAW_PREFIXES and text.startswith('"', j):
                open_paren = text.find("(", j)
                delimiter = text[j + 1:open_paren] if open_paren >= 0 else ""
                end = text.find(")" + delimiter + '"', max(open_paren, j))
                end = n if open_paren < 0 or end < 0 else end + len(delimiter) + 2
                while end < n and _is_name_char(text[end]):
                    end += 1
                emit("string", i, end)
                line += text.count("\n", i, end)
                i = end
            elif word in ENCODING_PREFIXES and j < n and text[j] in "\"'":
                end = literal_end(j, text[j])
                emit("string" if text[j] == '"' else "char", i, end)
                i = end
            else:
                emit("name", i, j)
                i = j
        elif c in "\"'":
            end = literal_end(i, c)
            emit("string" if c == '"' else "char", i, end)
            i = end
        else:
            width = next((len(p) for p in PUNCTUATORS if text.startswith(p, i)), 1)
            if c == "}":
                depth = max(depth - 1, 0)
            emit("punct", i, i + width)
            if c == "{":
                depth += 1
            i += width
    return out


def code_text(text, found=None):
    """The source with comments blanked and every literal emptied ("" or
    '', on the line it ends on), lines kept where they were, for a pattern
    that reads names in code."""
    found = tokens(text) if found is None else found
    out = []
    position = 0
    for token in found:
        gap = text[position:token.offset]
        out.append("".join(ch if ch in "\n" else " " for ch in gap))
        if token.kind in ("string", "char"):
            quote = '""' if token.kind == "string" else "''"
            out.append("\n" * token.text.count("\n") + quote)
        else:
            out.append(token.text)
        position = token.offset + len(token.text)
    out.append("".join(ch if ch == "\n" else " " for ch in text[position:]))
    return "".join(out)


def matching_brackets(found):
    """{index of an opening (, [ or {: index of its closing one} and back."""
    pairs, stack = {}, []
    closers = {")": "(", "]": "[", "}": "{"}
    for index, token in enumerate(found):
        if token.kind != "punct":
            continue
        if token.text in "([{":
            stack.append(index)
        elif token.text in closers:
            while stack and found[stack[-1]].text != closers[token.text]:
                stack.pop()  # a bracket a macro left open
            if stack:
                opening = stack.pop()
                pairs[opening] = index
                pairs[index] = opening
    return pairs


def call_arguments(code, opening, brackets, angles=False):
    """How many arguments the call whose "(" is at `opening` passes; with
    `angles`, a comma between < and > is a template argument's, not the
    call's."""
    close = brackets.get(opening)
    if close is None or close == opening + 1:
        return 0
    openers, closers = ("(", "[", "<") if angles else ("(", "["), (")", "]", ">") if angles \
        else (")", "]")
    depth = code[opening].depth
    nested, count = 0, 1
    for token in code[opening + 1:close]:
        if token.depth != depth:
            continue  # inside braces
        if token.text in openers:
            nested += 1
        elif token.text in closers:
            nested -= 1
        elif token.text == "," and nested == 0:
            count += 1
    return count
