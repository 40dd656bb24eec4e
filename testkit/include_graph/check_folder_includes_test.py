#!/usr/bin/env python3
"""The folder include check against a planted tree, built by Ninja with the
compiler (the preprocessor alone makes each object's deps) and read by
libclang from its compile_commands.json.

Refused, each at its object or line: a circle made of an angle-bracket and a
relative include; layer breaches; the platform's posix/ and gtk/ bodies
reaching into each other; folders read outside a library's uses table,
directly, through a header at the library's root, through a tests/ header, an
.inc file of another folder, a symbolic link, an include a macro names; an
include of a folder the entry reaches but does not name; a folder missing
from the table; a product source no object compiled; a product
file on testkit/ code; declarations a folder holds and only another defines (a
local one in a block and one at namespace scope, a member's initialiser, a
friend, an
inline function, a template, a constructor, an extern variable, a free
function beside a member of its name, operator==, a function declared through
a function-type alias, a static data member, one in a header at a library's
root called inline from a folder's header, one in zav-release answered by the
core). Passed:
includes in comments, strings, #if 0, tests and subfolders; a folder read
through the folders its entry names (not included itself); a call or a variable that reads like a
declaration (ready && f(E::v), n * f(E::v), n > f(E::v), n & f(E::v),
std::optional<int> name(std::nullopt)). A library without a table is refused."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORE_TABLE = (
    "# zav_core_folder(ghost USES update) is a comment, not an entry\n"
    "function(zav_core_folder folder)\n"
    "  zav_folder_library(zav_launcher ${folder} ${ARGN} LIBS ${core_libs})\n"
    "endfunction()\n"
    "zav_core_folder(core)\n"
    "zav_core_folder(state USES core)\n"
    "zav_core_folder(update USES core\n"
    "  state)\n"
    "zav_core_folder(report USES core state)\n")
UI_TABLE = (
    "zav_ui_folder(bridge LIBS zav_release)\n"
    "zav_ui_folder(worker USES bridge LIBS ${core_libs} nlohmann_json::nlohmann_json)\n"
    "zav_ui_folder(desktop USES worker)\n"
    "zav_ui_folder(state USES bridge desktop LIBS ${core_libs})\n"
    "zav_ui_folder(main USES desktop LIBS zav_launcher)\n"
    "zav_ui_folder(events USES desktop state)\n")
EVENTS_H = '#pragma once\n#include "zav-launcher-ui/state/launcher_state.h"\n' \
    "namespace zav_launcher_ui {\nvoid run_events(LauncherState& state);\n}\n"
PLANTED = {
    "zav-launcher/CMakeLists.txt": CORE_TABLE,
    "zav-launcher-ui/CMakeLists.txt": UI_TABLE,
    "testkit/cpp/temp_dir.h": "#pragma once\nstruct TempDir {};\n",
    "zav-launcher/core/a.h": (
        "#pragma once\nnamespace zav_launcher {\nenum class E { v };\nint f(E e);\n"
        "int name(int n);\n}\n"),
    "zav-launcher/core/a.cpp": (
        '#include "zav-launcher/core/a.h"\n'
        "#include <vector>\n"
        "#include <zav-launcher/state/s.h>\n"
        "namespace zav_launcher {\nint f(E e) { return static_cast<int>(e); }\n"
        "int name(int n) { return n; }\n}\n"),
    "zav-launcher/core/fault_point.cpp": (
        "namespace zav_launcher {\nvoid fault_point(const char* name) { (void)name; }\n}\n"),
    "zav-launcher/core/scratch.cpp": '#include "testkit/cpp/temp_dir.h"\nTempDir scratch;\n',
    # core/ -> update/ without an include: a local declaration in a block and
    # one at namespace scope.
    "zav-launcher/core/runtime.cpp": (
        "namespace zav_launcher {\n"
        "void stage_files(int count);\n"
        "void start() {\n"
        "  bool apply_update(const char* staged);\n"
        '  apply_update("x");\n'
        "  stage_files(2);\n"
        "}\n"
        "}  // namespace zav_launcher\n"),
    "zav-launcher/core/unbuilt.cpp": "int unbuilt() { return 0; }\n",
    "zav-launcher/update/apply.h": "#pragma once\nstruct Apply;\n",
    "zav-launcher/update/apply.cpp": (
        "namespace zav_launcher {\n"
        "bool apply_update(const char* staged) { return staged != nullptr; }\n"
        "void stage_files(int count) { (void)count; }\n"
        "}  // namespace zav_launcher\n"),
    # Calls and a variable that read like declarations.
    "zav-launcher/update/steps.cpp": (
        '#include "zav-launcher/core/a.h"\n'
        "#include <optional>\n"
        "namespace zav_launcher {\n"
        "bool step(bool ready, int n) {\n"
        "  std::optional<int> name(std::nullopt);\n"
        "  int a = n * f(E::v);\n"
        "  bool b = n > f(E::v);\n"
        "  int c = n & f(E::v);\n"
        "  (void)a; (void)b; (void)c; (void)name;\n"
        "  return ready && f(E::v);\n"
        "}\n"
        "}  // namespace zav_launcher\n"),
    "zav-launcher/update/u.cpp": "#include <zav-launcher-ui/app/app.h>\n",
    # A macro names what an include reaches: an arrow like any other.
    "zav-launcher/update/hidden.cpp": (
        "#define ZAV_HEADER <zav-launcher/report/report.h>\n"
        "#include ZAV_HEADER\n"),
    "zav-launcher/state/s.h": "#pragma once\nvoid save_state(int generation);\n",
    "zav-launcher/state/s.cpp": (
        '#include "s.h"\n'
        '  #  include "../core/a.h"\n'
        '// #include "zav-launcher-ui/app/app.h"\n'
        "/*\n#include <zav-launcher-ui/app/app.h>\n*/\n"
        'const char* text = "#include <zav-launcher-ui/app/app.h>";\n'
        "#if 0\n#include <zav-launcher/update/apply.h>\n#endif\n"
        "void save_state(int generation) { (void)generation; }\n"),
    "zav-launcher/state/tests/s_test.cpp": (
        '#include "zav-launcher-ui/app/app.h"\n'
        '#include "zav-launcher/update/apply.h"\n'
        '#include "testkit/cpp/temp_dir.h"\n'),
    # A subfolder is part of its folder.
    "zav-launcher/report/scrub/scrub.h": (
        '#pragma once\n#include "zav-launcher/state/s.h"\n'
        "int scrub_text(int text);\n"),
    "zav-launcher/report/report.h": '#pragma once\n#include "scrub/scrub.h"\n',
    "zav-launcher/report/report.cpp": (
        '#include "zav-launcher/report/report.h"\n'
        "int scrub_text(int text) { return text; }\n"),
    "zav-launcher/report/scrub/rules.cpp": '#include "zav-launcher/update/apply.h"\n',
    "zav-launcher/meta/m.cpp": "int meta_version() { return 1; }\n",
    "zav-launcher-ui/app/app.h": '#pragma once\n#include "zav-launcher/core/a.h"\n',
    "zav-launcher-ui/app/app.cpp": (
        '#include "zav-launcher-ui/events/events.h"\n'
        '#include "zav-launcher-ui/main/entry.h"\n'),
    "zav-launcher-ui/planted_root.h": '#pragma once\n#include "events/events.h"\n',
    "zav-launcher-ui/bridge/bridge.h": "#pragma once\nstruct Bridge;\n",
    "zav-launcher-ui/worker/worker_run.h": '#pragma once\n#include "../bridge/bridge.h"\n',
    "zav-launcher-ui/desktop/ports.h":
        '#pragma once\n#include "zav-launcher-ui/worker/worker_run.h"\n',
    # state/ reaches worker/ through desktop/, which its entry names, but an
    # include of worker/ names a folder the entry does not.
    "zav-launcher-ui/state/s.cpp": (
        '#include "zav-launcher-ui/state/launcher_state.h"\n'
        '#include "zav-launcher-ui/desktop/ports.h"\n'
        '#include "../worker/worker_run.h"\n'),
    # What the state declares and only events/ defines.
    "zav-launcher-ui/state/launcher_state.h": (
        "#pragma once\n"
        '#include "zav-launcher-ui/bridge/bridge.h"\n'
        "namespace zav_launcher_ui {\n"
        "struct LauncherHooks {};\n"
        "LauncherHooks default_hooks();\n"
        "struct LauncherState {\n"
        "  LauncherHooks hooks = default_hooks();\n"
        "  void close();\n"
        "  void refresh();\n"
        "  int poll() const { return next_poll(*this); }\n"
        "  static int next_poll(const LauncherState& state);\n"
        "  friend void reset(LauncherState& state);\n"
        "};\n"
        "bool handle_event(LauncherState& state, int event);\n"
        "inline bool wake(LauncherState& state) { return handle_event(state, 0); }\n"
        "template <class Event>\n"
        "[[nodiscard]] bool post(LauncherState& state, const Event& event) noexcept;\n"
        "template <class Event>\n"
        "bool dispatch(LauncherState& state, const Event& e) { return post(state, e); }\n"
        "struct Session {\n"
        "  explicit Session(int id);\n"
        "  int id_ = 0;\n"
        "};\n"
        "extern const int kPollLimit;\n"
        "void refresh(LauncherState& state);\n"
        "bool operator==(const Session& a, const Session& b);\n"
        "using Handler = void(LauncherState&);\n"
        "Handler on_close;\n"
        "struct Limits {\n"
        "  static const int kMaxRuns;\n"
        "  static constexpr int kMinRuns = 1;\n"
        "};\n"
        "}  // namespace zav_launcher_ui\n"),
    # A header at the library's root declares what only events/ defines; a
    # header of state/ calls it inline.
    "zav-launcher-ui/wake_hooks.h": (
        "#pragma once\nnamespace zav_launcher_ui {\nvoid wake_all_events();\n}\n"),
    "zav-launcher-ui/state/waker.h": (
        '#pragma once\n#include "zav-launcher-ui/wake_hooks.h"\n'
        "inline void wake_now() { zav_launcher_ui::wake_all_events(); }\n"),
    "zav-launcher-ui/state/waking.cpp": '#include "waker.h"\n',

    "zav-launcher-ui/state/launcher_state.cpp": (
        '#include "zav-launcher-ui/state/launcher_state.h"\n'
        "namespace zav_launcher_ui {\n"
        "void LauncherState::close() {}\n"
        "void LauncherState::refresh() {}\n"
        "int LauncherState::next_poll(const LauncherState& state) { (void)state; return 150; }\n"
        "}  // namespace zav_launcher_ui\n"),
    # events/ reached from state/ other ways than a plain include of its header.
    "zav-launcher-ui/state/via_root.cpp": '#include "zav-launcher-ui/planted_root.h"\n',
    "zav-launcher-ui/state/tests/fixture.h": '#pragma once\n#include "../../events/events.h"\n',
    "zav-launcher-ui/state/via_tests.cpp": '#include "zav-launcher-ui/state/tests/fixture.h"\n',
    "zav-launcher-ui/state/via_inc.cpp": '#include "../events/names.inc"\n',
    "zav-launcher-ui/state/via_link.cpp": '#include "events_link.h"\n',
    "zav-launcher-ui/events/names.inc": "// the events' names\n",
    "zav-launcher-ui/events/events.h": EVENTS_H,
    "zav-launcher-ui/events/events.cpp": (
        '#include "events.h"\n'
        "namespace zav_launcher_ui {\n"
        "LauncherHooks default_hooks() { return {}; }\n"
        "bool handle_event(LauncherState& state, int event) { (void)state; return event; }\n"
        "template <class Event>\n"
        "bool post(LauncherState& state, const Event& event) noexcept { return true; }\n"
        "void run_events(LauncherState& state) { (void)state; }\n"
        "Session::Session(int id) : id_(id) {}\n"
        "extern const int kPollLimit = 3;\n"
        "void refresh(LauncherState& state) { (void)state; }\n"
        "bool operator==(const Session& a, const Session& b) { return a.id_ == b.id_; }\n"
        "void on_close(LauncherState& state) { (void)state; }\n"
        "void reset(LauncherState& state) { (void)state; }\n"
        "const int Limits::kMaxRuns = 4;\n"
        "void wake_all_events() {}\n"
        "}  // namespace zav_launcher_ui\n"),
    # main/ expands an inline function of state/, which it does not use.
    "zav-launcher-ui/main/entry.h": "#pragma once\nstruct Entry;\n",
    "zav-launcher-ui/main/entry.cpp": (
        '#include "entry.h"\n'
        '#include "zav-launcher-ui/desktop/ports.h"\n'
        "#include <zav-launcher-ui/state/launcher_state.h>\n"
        "int main_poll(const zav_launcher_ui::LauncherState& state) { return state.poll(); }\n"),
    "zav-launcher-ui/feed/feed.cpp": "int feed_size() { return 0; }\n",
    "zav-portable/text.h": '#pragma once\n#include "../zav-release/path.h"\n',
    "zav-portable/text.cpp": '#include "text.h"\n',
    "zav-release/path.h": "#pragma once\nstruct Path;\n",
    "zav-release/speed_test_clock.cpp": '#include "zav-launcher/state/s.h"\n',
    # A header of the release documents that declares the core's fault point.
    "zav-release/faults.h": (
        "#pragma once\nnamespace zav_launcher {\nvoid fault_point(const char* name);\n}\n"
        'inline void hit() { zav_launcher::fault_point("read"); }\n'),
    "zav-release/faults.cpp": '#include "faults.h"\n',
    "zav-launcher-platform/tray.h": "#pragma once\nvoid show_tray();\n",
    "zav-launcher-platform/posix/small_file.h": "#pragma once\nstruct SmallFile;\n",
    "zav-launcher-platform/posix/autostart.cpp": (
        '#include "small_file.h"\n'
        '#include "zav-launcher-platform/tray.h"\n'
        '#include "../gtk/tray_icon.h"\n'),
    "zav-launcher-platform/gtk/tray_icon.h": "#pragma once\nstruct TrayIcon;\n",
    # The platform's header is answered by its toolkit's body.
    "zav-launcher-platform/gtk/tray.cpp": (
        "#include <zav-launcher-platform/tray.h>\n"
        '#include "tray_icon.h"\n'
        '#include "zav-launcher-platform/posix/small_file.h"\n'
        "void show_tray() {}\n"),
}
LINKS = {"zav-launcher-ui/state/events_link.h": "../events/events.h"}
UNBUILT = {"zav-launcher/core/unbuilt.cpp"}


def obj(source):
    return f"obj/{source}.o"


def table(source, header, node, used):
    return f"outside the table: {obj(source)} read {header} ({node} does not use {used})"


def declared(path, line, name, owner):
    return f"declared elsewhere: {path}:{line} declares {name}, which only {owner} defines"


STATE_H = "zav-launcher-ui/state/launcher_state.h"
EVENTS = "zav-launcher-ui/events"
WANTED = {
    f"layer breach: {obj('zav-launcher/update/u.cpp')} read zav-launcher-ui/app/app.h",
    f"layer breach: {obj('zav-portable/text.cpp')} read zav-release/path.h",
    f"layer breach: {obj('zav-release/speed_test_clock.cpp')} read zav-launcher/state/s.h",
    f"kept apart: {obj('zav-launcher-platform/posix/autostart.cpp')} read "
    "zav-launcher-platform/gtk/tray_icon.h",
    f"kept apart: {obj('zav-launcher-platform/gtk/tray.cpp')} read "
    "zav-launcher-platform/posix/small_file.h",
    "circle: zav-launcher-platform/gtk <-> zav-launcher-platform/posix",
    "circle: zav-launcher/core <-> zav-launcher/state",
    f"  {obj('zav-launcher/core/a.cpp')} read zav-launcher/state/s.h",
    f"  {obj('zav-launcher/state/s.cpp')} read zav-launcher/core/a.h",
    "circle: zav-launcher-ui/events <-> zav-launcher-ui/state",
    table("zav-launcher/core/a.cpp", "zav-launcher/state/s.h", "zav-launcher/core", "state"),
    table("zav-launcher/report/scrub/rules.cpp", "zav-launcher/update/apply.h",
          "zav-launcher/report", "update"),
    table("zav-launcher/update/hidden.cpp", "zav-launcher/report/report.h",
          "zav-launcher/update", "report"),
    "outside the table: zav-launcher/meta/ is missing from the uses table of "
    "zav-launcher/CMakeLists.txt",
    "outside the table: zav-launcher-ui/feed/ is missing from the uses table of "
    "zav-launcher-ui/CMakeLists.txt",
    table("zav-launcher-ui/main/entry.cpp", STATE_H, "zav-launcher-ui/main", "state"),
    table("zav-launcher-ui/state/via_root.cpp", f"{EVENTS}/events.h", "zav-launcher-ui/state",
          "events"),
    table("zav-launcher-ui/state/via_tests.cpp", f"{EVENTS}/events.h", "zav-launcher-ui/state",
          "events"),
    table("zav-launcher-ui/state/via_inc.cpp", f"{EVENTS}/names.inc", "zav-launcher-ui/state",
          "events"),
    table("zav-launcher-ui/state/via_link.cpp", f"{EVENTS}/events.h", "zav-launcher-ui/state",
          "events"),
    "outside the table: zav-launcher-ui/state/s.cpp includes "
    "zav-launcher-ui/worker/worker_run.h (zav-launcher-ui/state does not name worker)",
    "outside the table: zav-launcher/update/hidden.cpp includes zav-launcher/report/report.h "
    "(zav-launcher/update does not name report)",
    "outside the table: zav-launcher-ui/state/via_link.cpp includes "
    "zav-launcher-ui/events/events.h (zav-launcher-ui/state does not name events)",
    f"test code: {obj('zav-launcher/core/scratch.cpp')} read testkit/cpp/temp_dir.h",
    f"test code: {obj('zav-launcher-ui/state/via_tests.cpp')} read "
    "zav-launcher-ui/state/tests/fixture.h",
    "not built: zav-launcher/core/unbuilt.cpp is compiled by no object of BUILD",
    declared("zav-launcher/core/runtime.cpp", 2, "stage_files", "zav-launcher/update"),
    declared("zav-launcher/core/runtime.cpp", 4, "apply_update", "zav-launcher/update"),
    declared(STATE_H, 5, "default_hooks", EVENTS),
    declared(STATE_H, 12, "reset", EVENTS),
    declared(STATE_H, 14, "handle_event", EVENTS),
    declared(STATE_H, 17, "post", EVENTS),
    declared(STATE_H, 21, "Session", EVENTS),
    declared(STATE_H, 24, "kPollLimit", EVENTS),
    declared(STATE_H, 25, "refresh", EVENTS),
    declared(STATE_H, 26, "operator==", EVENTS),
    declared(STATE_H, 28, "on_close", EVENTS),
    declared(STATE_H, 30, "kMaxRuns", EVENTS),
    declared("zav-launcher-ui/wake_hooks.h", 3, "wake_all_events", EVENTS),
    declared("zav-release/faults.h", 3, "fault_point", "zav-launcher/core"),
}
# Graph lines: the platform's bodies are nodes.
ARROWS = {
    "zav-launcher-platform/gtk -> zav-launcher-platform/posix",
    "zav-launcher-platform/posix -> zav-launcher-platform/gtk",
}
REFUSALS = ("layer breach:", "kept apart:", "circle:", "  ", "outside the table:",
            "declared elsewhere:", "no uses table:", "test code:", "not built:")
# Nothing refused names these: the legal look-alikes and the files that use
# their folders as the table says.
CLEAN = ("update/steps.cpp", "zav-launcher/state/s.cpp.o read zav-launcher/update",
         "zav-launcher-ui/state/s.cpp.o", "s.cpp includes zav-launcher-ui/desktop",
         "launcher_state.cpp", "tests/s_test.cpp",
         "report/report.cpp", "obj/zav-launcher-ui/app/", "declares close", "declares next_poll",
         "declares show_tray", "declares f,", "declares name,", "declares kMinRuns")


# GCC takes two files of the same bytes for one under #pragma once: each
# planted header declares something of its own.
def plant(root, files, links=None):
    for relative, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, relative)), exist_ok=True)
        with open(os.path.join(root, relative), "w", encoding="utf-8") as out:
            out.write(text)
    for relative, target in (links or {}).items():
        os.symlink(target, os.path.join(root, relative))


def build(root, sources):
    """The sources compiled by Ninja (the preprocessor alone: its deps are
    what the check reads), and the compile commands libclang reads."""
    out = os.path.join(root, "build")
    os.makedirs(out)
    compiler = os.environ.get("CXX", "c++")
    lines = ["rule cxx",
             f"  command = {compiler} -std=c++23 -I{root} -E -MD -MF $out.d $in -o $out",
             "  depfile = $out.d", "  deps = gcc"]
    commands = []
    for source in sources:
        lines.append(f"build {obj(source)}: cxx {os.path.join(root, source)}")
        commands.append({"directory": out, "file": os.path.join(root, source),
                         "command": f"{compiler} -std=c++23 -I{root} -c "
                                    f"{os.path.join(root, source)} -o {obj(source)}"})
    with open(os.path.join(out, "build.ninja"), "w", encoding="utf-8") as ninja:
        ninja.write("\n".join(lines) + "\n")
    with open(os.path.join(out, "compile_commands.json"), "w", encoding="utf-8") as listing:
        json.dump(commands, listing)
    subprocess.run(["ninja", "-C", out, "-j2"], check=True, capture_output=True)
    return out


def run_check(root, out):
    run = subprocess.run(
        [sys.executable, os.path.join(HERE, "check_folder_includes.py"), root, out],
        capture_output=True, text=True, check=False)
    print(run.stdout, end="")
    print(run.stderr, end="")
    return run.returncode, [line.replace(out, "BUILD") for line in run.stdout.splitlines()]


def main():
    if shutil.which("ninja") is None:
        print("ninja is missing")
        return 1
    failures = []
    with tempfile.TemporaryDirectory() as root:
        root = os.path.realpath(root)
        plant(root, PLANTED, LINKS)
        code, lines = run_check(root, build(root, sorted(
            path for path in PLANTED if path.endswith(".cpp") and path not in UNBUILT)))
    found = {line for line in lines if line.startswith(REFUSALS)}
    if code != 1:
        failures.append(f"exit {code}, not 1")
    failures += [f"not found: {line}" for line in sorted(WANTED - found)]
    failures += [f"refused, though legal: {line}" for line in sorted(found)
                 if any(clean in line for clean in CLEAN)]
    failures += [f"no arrow: {line}" for line in sorted(ARROWS - set(lines))]
    # A library whose table is gone (or whose entries are spelled otherwise)
    # is refused, not read as one without rules.
    with tempfile.TemporaryDirectory() as root:
        root = os.path.realpath(root)
        plant(root, {"zav-launcher/CMakeLists.txt": CORE_TABLE,
                     "zav-launcher-ui/CMakeLists.txt": "add_library(zav_launcher_ui STATIC)\n",
                     "zav-launcher/core/a.h": "#pragma once\n",
                     "zav-launcher/core/a.cpp": '#include "a.h"\n',
                     "zav-launcher-ui/bridge/bridge.h": "#pragma once\n"})
        code, lines = run_check(root, build(root, ["zav-launcher/core/a.cpp"]))
    wanted = "no uses table: zav-launcher-ui/CMakeLists.txt declares no folder"
    if code != 1 or wanted not in lines:
        failures.append(f"a library without a table: exit {code}, wanted 1 and {wanted!r}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
