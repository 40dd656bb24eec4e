#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "zav-launcher-ui/identity/build_identity.h"
#include "zav-launcher-ui/main/window_start.h"

namespace zav_launcher_ui {

// The windowed launcher's start-up: success on the early ends (another
// launcher runs, a hand-over), an error text when the window cannot start.
// `claim` holds what the entry settled before anything else ran.
using RunUi = std::expected<void, std::string> (*)(std::span<const std::string> arguments,
                                                   std::uint64_t build_seq, WindowClaim& claim);

// What one executable is: its build sequence and its window, with the message
// box that shows why the window could not start.
struct LauncherEntry {
  std::uint64_t build_seq = kBuildSeq;
  RunUi run_ui = nullptr;
  void (*show_start_error)(const std::string& text) = nullptr;
};

// The program's entry: a window start first claims the instance lock and
// counts a new build's trial; then it installs the fatal-error path, checks
// that the arguments are text, and dispatches on the first argument, compared whole:
// --worker, --self-check, --uninstall-game, --uninstall-query, else the
// window. Gives the process exit code.
int launcher_main(int argc, char** argv, const LauncherEntry& entry);

}  // namespace zav_launcher_ui
