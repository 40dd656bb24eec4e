#!/usr/bin/env python3
"""The folder include check against a planted tree: a circle made of an
angle-bracket and a relative include, layer breaches written either way, the
platform's posix/ and gtk/ bodies reaching into each other, includes outside a
library's uses table (one folder reached only through another, an inline
function's header, a folder missing from the table), functions a folder
declares and only another defines (called by a member's initialiser, by a
template, through a local declaration), an include through a macro, each found
with its line; includes in comments, strings, tests, the same folder, a
subfolder of it and system headers are not, nor a variable that reads like a
declaration, nor a declaration its own folder defines. A library without a
table is refused."""

import os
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
    "zav_ui_folder(main USES desktop worker LIBS zav_launcher)\n"
    "zav_ui_folder(events USES desktop state)\n")
PLANTED = {
    "zav-launcher/CMakeLists.txt": CORE_TABLE,
    "zav-launcher-ui/CMakeLists.txt": UI_TABLE,
    "zav-launcher/core/a.h": "#pragma once\n",
    "zav-launcher/core/a.cpp": (
        "#include \"zav-launcher/core/a.h\"\n"
        "#include <vector>\n"
        "#include <zav-launcher/state/s.h>\n"),
    # core/ -> update/ without an include: a local declaration in a block and
    # one at namespace scope; a variable and a call that read alike are none.
    "zav-launcher/core/runtime.cpp": (
        "namespace zav_launcher {\n"
        "void stage_files(const Plan& plan, int count);\n"
        "void start() {\n"
        "  bool apply_update(const std::string& staged);\n"
        "  Folder copy(folder);\n"
        "  std::string text(3, 'x');\n"
        "  apply_update(\"x\");\n"
        "  stage_files(plan, 2);\n"
        "}\n"
        "}  // namespace zav_launcher\n"),
    "zav-launcher/update/apply.cpp": (
        "namespace zav_launcher {\n"
        "bool apply_update(const std::string& staged) { return true; }\n"
        "void stage_files(const Plan& plan, int count) {}\n"
        "Folder copy(const Folder& from) { return from; }\n"
        "std::string text(int n) { return {}; }\n"
        "}  // namespace zav_launcher\n"),
    "zav-launcher/state/s.h": "#pragma once\nvoid save_state(int generation);\n",
    "zav-launcher/state/s.cpp": (
        "#include \"s.h\"\n"
        "  #  include \"../core/a.h\"\n"
        "// #include \"zav-launcher-ui/app/app.h\"\n"
        "/*\n#include <zav-launcher-ui/app/app.h>\n*/\n"
        "const char* text = \"#include <zav-launcher-ui/app/app.h>\";\n"
        "void save_state(int generation) {}\n"),
    "zav-launcher/state/tests/s_test.cpp": (
        "#include \"zav-launcher-ui/app/app.h\"\n"
        "#include \"zav-launcher/update/apply.h\"\n"
        "bool apply_update(const std::string& staged);\n"),
    "zav-launcher/update/u.cpp": "#include <zav-launcher-ui/app/app.h>\n",
    # A subfolder is part of its folder: its includes use the folder's entry,
    # its declarations are answered by the folder's definitions.
    "zav-launcher/report/scrub/scrub.h": (
        "#pragma once\n#include \"zav-launcher/state/s.h\"\n#include \"../report.h\"\n"
        "std::string scrub_text(std::string_view text);\n"),
    "zav-launcher/report/report.h": "#pragma once\n#include \"scrub/scrub.h\"\n",
    "zav-launcher/report/report.cpp": (
        "#include \"zav-launcher/report/scrub/scrub.h\"\n"
        "std::string scrub_text(std::string_view text) { return std::string(text); }\n"),
    "zav-launcher/report/scrub/rules.cpp": "#include \"zav-launcher/update/apply.h\"\n",
    "zav-launcher/meta/m.cpp": "int meta_version() { return 1; }\n",
    "zav-launcher/update/apply.h": "#pragma once\n",
    # A macro hides what an include reaches.
    "zav-launcher/update/hidden.cpp": (
        "#define ZAV_HEADER <fstream>\n"
        "#include ZAV_HEADER\n"
        "const char* name = \"#include ZAV_HEADER\";\n"),
    "zav-launcher-ui/app/app.h": "#pragma once\n#include \"zav-launcher/core/a.h\"\n",
    "zav-launcher-ui/app/app.cpp": (
        "#include \"zav-launcher-ui/events/events.h\"\n"
        "#include \"zav-launcher-ui/main/entry.h\"\n"),
    "zav-launcher-ui/bridge/bridge.h": "#pragma once\n",
    "zav-launcher-ui/worker/worker_run.h": "#pragma once\n#include \"../bridge/bridge.h\"\n",
    "zav-launcher-ui/desktop/ports.h":
        "#pragma once\n#include \"zav-launcher-ui/worker/worker_run.h\"\n",
    # state/ -> worker/: reached through desktop/, but not named.
    "zav-launcher-ui/state/s.cpp": (
        "#include \"zav-launcher-ui/state/launcher_state.h\"\n"
        "#include \"zav-launcher-ui/desktop/ports.h\"\n"
        "#include \"../worker/worker_run.h\"\n"),
    # A hook the state declares and calls from a member's initialiser, an
    # inline function and a template, while only events/ defines them.
    "zav-launcher-ui/state/launcher_state.h": (
        "#pragma once\n"
        "#include \"zav-launcher-ui/bridge/bridge.h\"\n"
        "namespace zav_launcher_ui {\n"
        "struct LauncherHooks;\n"
        "LauncherHooks default_hooks();\n"
        "struct LauncherState {\n"
        "  LauncherHooks hooks = default_hooks();\n"
        "  void close();\n"
        "  int poll() const { return next_poll(*this); }\n"
        "  static int next_poll(const LauncherState& state);\n"
        "};\n"
        "bool handle_event(LauncherState& state, int event);\n"
        "inline bool wake(LauncherState& state) { return handle_event(state, 0); }\n"
        "template <class Event>\n"
        "[[nodiscard]] bool post(LauncherState& state, const Event& event) noexcept;\n"
        "template <class Event>\n"
        "bool dispatch(LauncherState& state, const Event& e) { return post(state, e); }\n"
        "}  // namespace zav_launcher_ui\n"),
    "zav-launcher-ui/state/flow.h": (
        "#pragma once\n"
        "#include \"zav-launcher-ui/events/events.h\"\n"
        "inline void step(LauncherState& state) { run_events(state); }\n"),
    "zav-launcher-ui/state/launcher_state.cpp": (
        "void LauncherState::close() {}\n"
        "int LauncherState::next_poll(const LauncherState& state) { return 150; }\n"),
    "zav-launcher-ui/events/events.h": (
        "#pragma once\n#include \"zav-launcher-ui/state/launcher_state.h\"\n"
        "void run_events(LauncherState& state);\n"),
    "zav-launcher-ui/events/events.cpp": (
        "#include \"events.h\"\n"
        "namespace zav_launcher_ui {\n"
        "LauncherHooks default_hooks() { return {}; }\n"
        "bool handle_event(LauncherState& state, int event) { return false; }\n"
        "template <class Event>\n"
        "bool post(LauncherState& state, const Event& event) noexcept { return true; }\n"
        "void run_events(LauncherState& state) {}\n"
        "}  // namespace zav_launcher_ui\n"),
    # main/ expands an inline function of state/, which it does not use.
    "zav-launcher-ui/main/entry.h": "#pragma once\n",
    "zav-launcher-ui/main/entry.cpp": (
        "#include \"entry.h\"\n"
        "#include \"zav-launcher-ui/desktop/ports.h\"\n"
        "#include <zav-launcher-ui/state/launcher_state.h>\n"
        "int main_poll(const LauncherState& state) { return state.poll(); }\n"),
    "zav-launcher-ui/feed/feed.cpp": "int feed_size() { return 0; }\n",
    "zav-portable/text.h": "#pragma once\n#include \"../zav-release/path.h\"\n",
    "zav-release/path.h": "#pragma once\n",
    "zav-release/speed_test_clock.cpp": "#include \"zav-launcher/state/s.h\"\n",
    "zav-launcher-platform/tray.h": "#pragma once\n",
    "zav-launcher-platform/posix/small_file.h": "#pragma once\n",
    "zav-launcher-platform/posix/autostart.cpp": (
        "#include \"small_file.h\"\n"
        "#include \"zav-launcher-platform/tray.h\"\n"
        "#include \"../gtk/tray_icon.h\"\n"),
    "zav-launcher-platform/gtk/tray_icon.h": "#pragma once\n",
    "zav-launcher-platform/gtk/tray.cpp": (
        "#include <zav-launcher-platform/tray.h>\n"
        "#include \"tray_icon.h\"\n"
        "#include \"zav-launcher-platform/posix/small_file.h\"\n"),
}
WANTED = {
    "layer breach: zav-launcher/update/u.cpp includes <zav-launcher-ui/app/app.h>",
    "layer breach: zav-portable/text.h includes \"../zav-release/path.h\"",
    "layer breach: zav-release/speed_test_clock.cpp includes \"zav-launcher/state/s.h\"",
    "kept apart: zav-launcher-platform/posix/autostart.cpp includes \"../gtk/tray_icon.h\"",
    "kept apart: zav-launcher-platform/gtk/tray.cpp includes "
    "\"zav-launcher-platform/posix/small_file.h\"",
    "circle: zav-launcher-platform/gtk <-> zav-launcher-platform/posix",
    "  zav-launcher-platform/gtk/tray.cpp includes \"zav-launcher-platform/posix/small_file.h\"",
    "  zav-launcher-platform/posix/autostart.cpp includes \"../gtk/tray_icon.h\"",
    "circle: zav-launcher/core <-> zav-launcher/state",
    "  zav-launcher/core/a.cpp includes <zav-launcher/state/s.h>",
    "  zav-launcher/state/s.cpp includes \"../core/a.h\"",
    "circle: zav-launcher-ui/events <-> zav-launcher-ui/state",
    "  zav-launcher-ui/events/events.h includes \"zav-launcher-ui/state/launcher_state.h\"",
    "  zav-launcher-ui/state/flow.h includes \"zav-launcher-ui/events/events.h\"",
    "outside the table: zav-launcher/core/a.cpp includes <zav-launcher/state/s.h> "
    "(zav-launcher/core does not use state)",
    "outside the table: zav-launcher/report/scrub/rules.cpp includes "
    "\"zav-launcher/update/apply.h\" (zav-launcher/report does not use update)",
    "outside the table: zav-launcher/meta/ is missing from the uses table of "
    "zav-launcher/CMakeLists.txt",
    "outside the table: zav-launcher-ui/feed/ is missing from the uses table of "
    "zav-launcher-ui/CMakeLists.txt",
    "outside the table: zav-launcher-ui/state/s.cpp includes \"../worker/worker_run.h\" "
    "(zav-launcher-ui/state does not use worker)",
    "outside the table: zav-launcher-ui/state/flow.h includes "
    "\"zav-launcher-ui/events/events.h\" (zav-launcher-ui/state does not use events)",
    "outside the table: zav-launcher-ui/main/entry.cpp includes "
    "<zav-launcher-ui/state/launcher_state.h> (zav-launcher-ui/main does not use state)",
    "declared elsewhere: zav-launcher/core/runtime.cpp:2 declares stage_files(), "
    "which only zav-launcher/update defines",
    "declared elsewhere: zav-launcher/core/runtime.cpp:4 declares apply_update(), "
    "which only zav-launcher/update defines",
    "declared elsewhere: zav-launcher-ui/state/launcher_state.h:5 declares default_hooks(), "
    "which only zav-launcher-ui/events defines",
    "declared elsewhere: zav-launcher-ui/state/launcher_state.h:12 declares handle_event(), "
    "which only zav-launcher-ui/events defines",
    "declared elsewhere: zav-launcher-ui/state/launcher_state.h:15 declares post(), "
    "which only zav-launcher-ui/events defines",
    "include by macro: zav-launcher/update/hidden.cpp:2 #include ZAV_HEADER",
}
# Graph lines: the platform's bodies are nodes, an angle-bracket include an arrow.
ARROWS = {
    "zav-launcher-platform/gtk -> zav-launcher-platform/posix",
    "zav-launcher-platform/posix -> zav-launcher-platform/gtk",
    "zav-launcher/update -> zav-launcher-ui/app",
}
REFUSALS = ("layer breach:", "kept apart:", "circle:", "  ", "outside the table:",
            "declared elsewhere:", "include by macro:", "no uses table:")


def run_check(root):
    run = subprocess.run(
        [sys.executable, os.path.join(HERE, "check_folder_includes.py"), root],
        capture_output=True, text=True, check=False)
    print(run.stdout, end="")
    return run.returncode, run.stdout.splitlines()


def plant(root, files):
    for relative, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, relative)), exist_ok=True)
        with open(os.path.join(root, relative), "w", encoding="utf-8") as out:
            out.write(text)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        plant(root, PLANTED)
        code, lines = run_check(root)
    found = {line for line in lines if line.startswith(REFUSALS)}
    if code != 1:
        failures.append(f"exit {code}, not 1")
    failures += [f"not found: {line}" for line in sorted(WANTED - found)]
    failures += [f"found, but nothing planted: {line}" for line in sorted(found - WANTED)]
    failures += [f"no arrow: {line}" for line in sorted(ARROWS - set(lines))]
    # A library whose table is gone (or whose entries are spelled otherwise)
    # is refused, not read as one without rules.
    with tempfile.TemporaryDirectory() as root:
        plant(root, {"zav-launcher/CMakeLists.txt": CORE_TABLE,
                     "zav-launcher-ui/CMakeLists.txt": "add_library(zav_launcher_ui STATIC)\n",
                     "zav-launcher/core/a.h": "#pragma once\n",
                     "zav-launcher-ui/bridge/bridge.h": "#pragma once\n"})
        code, lines = run_check(root)
    wanted = "no uses table: zav-launcher-ui/CMakeLists.txt declares no folder"
    if code != 1 or wanted not in lines:
        failures.append(f"a library without a table: exit {code}, wanted 1 and {wanted!r}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
