#!/usr/bin/env python3
"""The source checks' shared reading of C++: the tokens of the spellings that
hide code from a line reader and the product's files by folder, not by name."""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cpp_source  # noqa: E402

# (source, the names it holds as code in order, the literals in order)
CASES = (
    ("int n = 1'000; e.message();", ["int", "n", "e", "message"], []),
    ("auto m = 0x1'FF'00u + 0b1'0; f();", ["auto", "m", "f"], []),
    ("double d = 1.5e+3'0; g();", ["double", "d", "g"], []),
    ("char c = '\\''; h();", ["char", "c", "h"], ["'\\''"]),
    ('auto s = u8"a\\"b" "c"sv; k();', ["auto", "s", "k"], ['u8"a\\"b"', '"c"sv']),
    ('auto r = R"x(a)" )" b()x"; k();', ["auto", "r", "k"], ['R"x(a)" )" b()x"']),
    ('auto r = LR"(\n remove(a);\n)"; k();', ["auto", "r", "k"], ['LR"(\n remove(a);\n)"']),
    ("a(); // b();\\\n c();\n d();", ["a", "d"], []),
    ("a(); /* b();\n c(); */ d();", ["a", "d"], []),
    ("x = L'a' + U'b'; y();", ["x", "y"], ["L'a'", "U'b'"]),
    ("int R = 2; u8 = R; f(R);", ["int", "R", "u8", "R", "f", "R"], []),
    ('s = "unterminated\nf();', ["s", "f"], ['"unterminated']),
)


def tokenizer_failures():
    failures = []
    for source, names, literals in CASES:
        found = cpp_source.tokens(source)
        got_names = [t.text for t in found if t.kind == "name"]
        got_literals = [t.text for t in found if t.kind in ("string", "char")]
        if got_names != names or got_literals != literals:
            failures.append(f"{source!r}: names {got_names}, literals {got_literals}")
    return failures


def line_failures():
    """A token's line after a digit separator, a raw string, a block comment
    and a spliced line is the line it stands on."""
    source = "a = 1'0;\nb(R\"(\n\n)\");\nc(); /*\n*/ d(); \\\ne();\nf();\n"
    lines = {t.text: t.line for t in cpp_source.tokens(source) if t.kind == "name"}
    wanted = {"a": 1, "b": 2, "c": 5, "d": 6, "e": 7, "f": 8}
    return [] if lines == wanted else [f"the names' lines are {lines}, not {wanted}"]


def directive_failures():
    source = ("#include <zav-launcher/core/a.h>\n"
              "  # include \"../state/b.h\" // the state\n"
              "#define OPEN(p) \\\n  open(p)\n"
              "bool x = a < b;\n"
              "/* a */ #include <c>\n")
    found = cpp_source.tokens(source)
    failures = []
    headers = [(t.line, t.kind, t.text) for t in found
               if t.directive == "include" and t.kind in ("header", "string")]
    if headers != [(1, "header", "<zav-launcher/core/a.h>"), (2, "string", '"../state/b.h"'),
                   (6, "header", "<c>")]:
        failures.append(f"the include lines gave {headers}")
    macro = [(t.line, t.text) for t in found if t.directive == "define" and t.kind == "name"]
    if macro != [(3, "define"), (3, "OPEN"), (3, "p"), (4, "open"), (4, "p")]:
        failures.append(f"the spliced macro gave {macro}")
    code = [t.text for t in found if t.directive is None]
    if code != ["bool", "x", "=", "a", "<", "b", ";"]:
        failures.append(f"the plain line gave {code}")
    blanked = cpp_source.code_text('x = "a"; // c\nR"(d\ne)" f();')
    blanked = [line.rstrip() for line in blanked.splitlines()]
    if blanked != ['x = "";', '', '"" f();']:
        failures.append(f"code_text kept lines as {blanked}")
    return failures


def file_failures():
    """Test code is found by its folder; a product file whose name says test is read."""
    planted = ("zav-a/clock/speed_test_clock.cpp", "zav-a/clock/tests/clock_test.cpp",
               "zav-a/fuzz/parse.cpp", "zav-b/x.h", "zav-b/notes.md", "other/y.cpp",
               "zav-a/tests/deep/z.cpp")
    with tempfile.TemporaryDirectory() as root:
        for relative in planted:
            os.makedirs(os.path.dirname(os.path.join(root, relative)), exist_ok=True)
            open(os.path.join(root, relative), "w", encoding="utf-8").close()
        found = [os.path.relpath(p, root) for p in cpp_source.product_files(root)]
        without_b = [os.path.relpath(p, root) for p in cpp_source.product_files(root, ("zav-b",))]
    failures = []
    if found != ["zav-a/clock/speed_test_clock.cpp", "zav-b/x.h"]:
        failures.append(f"the product files read were {found}")
    if without_b != ["zav-a/clock/speed_test_clock.cpp"]:
        failures.append(f"with zav-b skipped, the files read were {without_b}")
    return failures


def main():
    failures = tokenizer_failures() + line_failures() + \
        directive_failures() + file_failures()
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
