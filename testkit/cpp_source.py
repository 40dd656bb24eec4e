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


# Words that stand before "(" without naming a function, or before a name
# without being its type.
NOT_FUNCTIONS = frozenset({
    "if", "while", "for", "switch", "return", "sizeof", "alignof", "alignas", "decltype",
    "static_assert", "catch", "noexcept", "requires", "operator", "new", "delete", "throw",
    "co_await", "co_return", "co_yield", "typeid", "asm", "__attribute__", "defined", "else",
    "case", "goto", "do", "not", "and", "or", "explicit", "__declspec", "typename", "template",
    "using", "namespace", "class", "struct", "union", "enum", "public", "private", "protected",
})
BUILTIN_TYPES = frozenset({
    "void", "bool", "char", "char8_t", "char16_t", "char32_t", "wchar_t", "short", "int", "long",
    "signed", "unsigned", "float", "double", "auto",
})
# What may follow a function's parameter list before its body or its ";".
TRAILING = frozenset({"const", "volatile", "&", "&&", "noexcept", "override", "final", "mutable"})
# What a parameter list holds besides names (never a literal, an operator or a
# member access, which make it a variable's initialiser).
PARAMETER_PUNCT = frozenset({"::", "<", ">", ",", "*", "&", "&&", "...", "[", "]", "(", ")"})


def _scope_kinds(code, brackets):
    """{index of an opening brace: "namespace", "class" or "block"} (an
    initialiser's braces and everything inside a function count as block)."""
    kinds = {}
    stack = []
    start = 0  # where the current statement began
    for index, token in enumerate(code):
        if token.directive is not None or token.kind != "punct":
            continue
        if token.text in (";", "}"):
            if token.text == "}" and stack:
                stack.pop()
            start = index + 1
        elif token.text == "{":
            head = [t for t in code[start:index] if t.directive is None]
            words = {t.text for t in head if t.kind == "name"}
            outer = stack[-1] if stack else "namespace"
            if outer == "block":
                kind = "block"
            elif "namespace" in words or \
                    "extern" in words and any(t.kind == "string" for t in head):
                kind = "namespace"
            elif words & {"class", "struct", "union", "enum"} and not any(
                    t.text in ("(", "=") for t in head):
                kind = "class"
            else:
                kind = "block"
            kinds[index] = kind
            stack.append(kind)
            start = index + 1
    return kinds


def _looks_like_parameters(params, strict):
    """Whether the tokens between a call's parentheses read as parameters
    (types, names, default values), not as a variable's initialiser. Strict:
    every parameter holds a type and a name, or a built-in type (in a block,
    `Folder copy(folder);` is a variable)."""
    parameter, depth = [], 0
    groups = []
    for token in params + [None]:
        if token is None or token.text == "," and depth == 0:
            groups.append(parameter)
            parameter = []
            continue
        if token.text in ("<", "(", "["):
            depth += 1
        elif token.text in (">", ")", "]"):
            depth -= 1
        parameter.append(token)
    if groups == [[]]:
        return True
    for group in groups:
        if "=" in [t.text for t in group]:
            group = group[:[t.text for t in group].index("=")]
        if not group or any(t.kind not in ("name", "punct") or
                            t.kind == "punct" and t.text not in PARAMETER_PUNCT for t in group):
            return False
        # In a block a name before "(" is a call: `std::string name(f(x));`
        # is a variable.
        if strict and any(t.kind == "name" and following.text == "("
                          for t, following in zip(group, group[1:])):
            return False
        names = [t for t in group if t.kind == "name" and t.text not in ("const", "volatile")]
        if strict and len(names) < 2 and not (names and names[0].text in BUILTIN_TYPES):
            return False
    return True


def function_names(code):
    """([(name, line)] of the functions the tokens declare without defining,
    at any scope (a local declaration included), {names they define}). A name
    is the function's own, without its class or namespace."""
    brackets = matching_brackets(code)
    kinds = _scope_kinds(code, brackets)
    declared, defined = [], set()
    scope = ["namespace"]
    for index, token in enumerate(code):
        if token.kind == "punct" and token.directive is None:
            if token.text == "{":
                scope.append(kinds.get(index, "block"))
            elif token.text == "}" and len(scope) > 1:
                scope.pop()
            continue
        if token.kind != "name" or token.directive is not None or token.text in NOT_FUNCTIONS or \
                index + 1 >= len(code) or code[index + 1].text != "(" or index + 1 not in brackets:
            continue
        # What stands before the name, its qualifier skipped: a type makes a
        # declaration or a definition, anything else a call.
        before = index - 1
        while before >= 1 and code[before].text == "::" and code[before - 1].kind == "name":
            before -= 2
        qualified = before < index - 1
        previous = code[before] if before >= 0 else None
        if previous is not None and (previous.text in (".", "->", "~", "::") or
                                     previous.kind == "punct" and previous.text in ("=", "(")):
            continue
        typed = previous is not None and (
            previous.kind == "name" and previous.text not in NOT_FUNCTIONS or
            previous.text in (">", "*", "&", "&&"))
        close = brackets[index + 1]
        after = close + 1
        while after < len(code):
            text = code[after].text
            if text in TRAILING:
                after += 1
                if text == "noexcept" and after < len(code) and code[after].text == "(" and \
                        after in brackets:
                    after = brackets[after] + 1
            elif text == "[" and after + 1 < len(code) and code[after + 1].text == "[" and \
                    after in brackets:
                after = brackets[after] + 1
            elif text in ("->", "requires"):
                # A trailing return type or a constraint, up to the body or the end.
                after += 1
                while after < len(code) and code[after].text not in ("{", ";", "="):
                    after = brackets.get(after, after) + 1 if code[after].text in "([<" and \
                        code[after].text != "<" else after + 1
            else:
                break
        ending = code[after].text if after < len(code) else ";"
        kind = scope[-1]
        if ending in ("{", ":") and kind != "block" and code[after].directive is None and \
                (previous is None or previous.text not in (":", ",")):  # not a member's initialiser
            defined.add(token.text)
        elif ending == ";" and typed and not qualified and \
                _looks_like_parameters(code[index + 2:close], strict=kind == "block"):
            declared.append((token.text, token.line))
    return declared, defined
