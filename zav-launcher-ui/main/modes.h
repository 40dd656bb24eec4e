#pragma once
// The modes of the executable besides the window: the worker, the identity
// check and the two modes the uninstaller runs.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zav-launcher-ui/identity/build_identity.h"

namespace zav_launcher_ui {

// --worker: protects standard output, checks the arguments (the action
// first), runs the core command. Refusals are one result line: class "io"
// exit 1, or class "usage" exit 2.
int run_worker(std::span<const std::string> arguments);

// A worker that runs no command: its one result line with the action (the
// first argument, or null), "error", the class, the exit code and the message.
// Gives the exit code.
int refuse_worker(std::span<const std::string> arguments, std::string_view error_class,
                  int exit_code, const std::string& message);

// --self-check: the Identity line on standard output and 0, or the failure on
// standard error and 1.
int self_check(std::uint64_t build_seq = kBuildSeq);

// --uninstall-game: removes the launcher-managed parts of the saved
// installation; 0, or 1 with the error on standard output.
int uninstall_game();

// --uninstall-query: 3 while a launcher holds the instance lock; otherwise
// removes the crash-reporting data, prints the installation folder when there
// is one, and gives 0.
int uninstall_query();

// The saved installation folder, exactly as the settings file holds it, when
// its state.json is a regular file.
std::optional<std::string> find_installation();

}  // namespace zav_launcher_ui
