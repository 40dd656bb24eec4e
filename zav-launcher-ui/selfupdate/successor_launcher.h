#pragma once
// Starting the launcher's successor (a restart into a staged launcher): the
// instance lock is handed over through this one spawn, under its own number,
// and never by clearing its close-on-exec flag in this process.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "zav-launcher-platform/child_process.h"

namespace zav_launcher_ui {

// The program, its arguments, the environment changes and the lock as
// `inherited_descriptor`. Whatever the command says, the successor keeps the
// standard streams and session of this process; it is let go of once started.
// The error is the system's text.
std::expected<void, std::string> spawn_successor_launcher(
    zav_launcher_platform::ChildCommand command);

// The hand-over pair for a successor launcher holding the instance lock.
std::vector<std::pair<std::string, std::string>> lock_handover_env(int lock_fd);

}  // namespace zav_launcher_ui
