#!/usr/bin/env python3
"""The system-error-text check against a planted tree: it finds each
hand-made text at its line (an error code's or a category's message, one
under an alias of its type, a system error's what(),
one behind a digit separator, one in a product file whose name says test,
one under an alias of the type or of the alias, a variable made by auto, a
member taken by its class's name, g_strerror, a format's %m, error() and
warn(), a stream's failure, a class derived from a system error, what() read
through a reference or a pointer to the base),
and nothing in comments, strings, other exceptions' what(), a class's own
message(), tests or the one place that makes the text."""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PLANTED = {
    os.path.join("zav-launcher", "report", "planted.cpp"): (
        'std::string a(std::error_code e) { return "x: " + e.message(); }  // found\n'
        "// e.message() in a comment\n"
        'const char* b = "e.message()";\n'
        "std::string c(int n) { return std::strerror(n); }  // found\n"
        "struct Notice { std::string message() const; }; "
        "std::string d(const Notice* n) { return n->message(); }\n"
        "std::string f(const Item& item) { return item.message; }\n"
        "std::string g() { return curl_easy_strerror(rc); }\n"
        "std::string h() { return std::system_category().message(errno); }  // found\n"
        "constexpr int kLimit = 1'000; std::string i(std::error_code e) { return e.message(); }"
        "  // found\n"
        "auto j = 0x1'FF'00; auto k = std::generic_category().message(j);  // found\n"
        'const char* l = R"(e.message() "quoted" )";\n'
        "void m() { std::perror(\"m\"); }  // found\n"
        "using Code = std::error_code; std::string o(const Code& c) { return c.message(); }"
        "  // found\n"
        "std::string p(std::error_code e) { return e.category().message(e.value()); }  // found\n"),
    os.path.join("zav-launcher", "core", "caught.cpp"): (
        "std::string start() {\n"
        "  try {\n"
        "    return run();\n"
        "  } catch (const std::system_error& error) {\n"
        '    return std::string("asynchronous runtime: ") +\n'
        "           error.what();  // found\n"
        "  }\n"
        "}\n"
        "std::string parse() {\n"
        "  try {\n"
        "    return read();\n"
        "  } catch (const std::runtime_error& error) {\n"
        "    return error.what();\n"
        "  }\n"
        "}\n"
        "std::string walk() {\n"
        "  try { return list(); } catch (const std::filesystem::filesystem_error& e) {\n"
        "    return e.what();  // found\n"
        "  } catch (const std::exception& e) { return e.what(); }\n"
        "}\n"
        "std::string stream() {\n"
        "  std::ios_base::failure failed(\"x\");\n"
        "  return failed.what();  // found\n"
        "}\n"
        "std::string made(std::error_code code) {\n"
        "  return std::system_error(code, \"made\").what();  // found\n"
        "}\n"
        "void declared(const std::system_error& error);\n"
        "std::string other(const Problem& error) { return error.what(); }\n"),
    # The type under another name, a variable made by auto, a member taken
    # by its class's name; and look-alikes of each.
    os.path.join("zav-launcher", "update", "named.cpp"): (
        "using SysErr = std::system_error;\n"
        "typedef SysErr ThreadError;\n"
        "using Parse = std::runtime_error;\n"
        "std::string a() {\n"
        "  try { start(); } catch (const SysErr& e) {\n"
        "    return std::string(\"download task: \") + e.what();  // found\n"
        "  }\n"
        "  try { start(); } catch (const ThreadError& e) { return e.what(); }  // found\n"
        "  try { start(); } catch (const Parse& e) { return e.what(); }\n"
        "  return {};\n"
        "}\n"
        "std::string b(std::error_code code) {\n"
        "  auto e = std::system_error(code, \"start\");\n"
        "  auto const& f{SysErr(code)};\n"
        "  auto g = std::runtime_error(\"x\");\n"
        "  return std::string(e.what()) +  // found\n"
        "         f.what() + g.what();  // found\n"
        "}\n"
        "auto c = &std::error_code::message;  // found\n"
        "auto d = std::mem_fn(&SysErr::what);  // found\n"
        "auto h = &Problem::message;\n"),
    # errno's text through GLib, a format's %m and the C library's printers;
    # a stream's failure, a class derived from a system error and a reference
    # to the base bound to one; and look-alikes of each.
    os.path.join("zav-launcher", "state", "printed.cpp"): (
        "#include <error.h>  // found\n"
        "#include <err.h>  // found\n"
        "std::string a() { return g_strerror(errno); }  // found\n"
        'void b() { std::printf("open failed: %m\\n"); }  // found\n'
        'void c() { syslog(LOG_ERR, "write %s: %m", name); }  // found\n'
        'void d() { error(1, errno, "open %s", name); }  // found\n'
        'void e() { warn("open %s", name); }  // found\n'
        'void f() { ::err(1, "open %s", name); }  // found\n'
        "std::string g() {\n"
        "  try { read(); } catch (const std::ifstream::failure& e) {\n"
        "    return e.what();  // found\n"
        "  }\n"
        "  return {};\n"
        "}\n"
        "class DiskError : public std::system_error {\n"
        " public:\n"
        "  using std::system_error::system_error;\n"
        "};\n"
        "std::string h() {\n"
        "  try { read(); } catch (const DiskError& e) { return e.what(); }  // found\n"
        "  return {};\n"
        "}\n"
        "std::string i(const std::system_error& error) {\n"
        "  const std::exception& base = error;\n"
        "  const std::exception* p = &error;\n"
        "  return std::string(base.what()) +  // found\n"
        "         p->what();  // found\n"
        "}\n"
        "std::string j() { return curl_easy_strerror(rc); }\n"
        'void k() { std::printf("100%%m done, %d left\\n", n); }\n'
        'std::string l() { return format_time("%Y-%m-%d"); }\n'
        'void m() { std::strftime(text, size, "%m", &when); }\n'
        'void n() { report.error("x", 1, 2); log->warn("y"); const Error& e = error(); }\n'
        "const std::string* error() const;\n"
        "void warn(const char* text);\n"
        "class ParseError : public std::runtime_error {};\n"
        "std::string o() {\n"
        "  try { read(); } catch (const ParseError& e) { return e.what(); }\n"
        "  return {};\n"
        "}\n"
        "std::string p(const std::runtime_error& error) {\n"
        "  const std::exception& base = error;\n"
        "  return base.what();\n"
        "}\n"),
    # Test code is told apart by its folder, not by its name.
    os.path.join("zav-launcher", "net", "speed_test_clock.cpp"):
        "std::string a(std::error_code e) { return e.message(); }  // found\n",
    os.path.join("zav-launcher", "report", "tests", "planted_test.cpp"):
        "std::string a(std::error_code e) { return e.message(); }\n",
    os.path.join("zav-launcher", "report", "fuzz", "fuzz_report.cpp"):
        "std::string a(std::error_code e) { return e.message(); }\n",
    os.path.join("zav-portable", "system_error_text.h"):
        "inline std::string t(std::error_code e) { return e.message(); }\n",
}


def main():
    with tempfile.TemporaryDirectory() as root:
        wanted = []
        for relative, text in PLANTED.items():
            os.makedirs(os.path.dirname(os.path.join(root, relative)), exist_ok=True)
            with open(os.path.join(root, relative), "w", encoding="utf-8") as out:
                out.write(text)
            wanted += [f"{relative}:{n}" for n, line in enumerate(text.splitlines(), 1)
                       if "// found" in line]
        run = subprocess.run([sys.executable, os.path.join(HERE, "check_error_text.py"), root],
                             capture_output=True, text=True, check=False)
    found = [line.split(": ", 1)[0] for line in run.stdout.splitlines() if " writes " in line]
    print(run.stdout, end="")
    if run.returncode != 1 or sorted(found) != sorted(wanted):
        print(f"expected exit 1 with {sorted(wanted)}, "
              f"got exit {run.returncode} with {sorted(found)}")
        print(f"not found: {sorted(set(wanted) - set(found))}")
        print(f"found, but nothing planted: {sorted(set(found) - set(wanted))}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
