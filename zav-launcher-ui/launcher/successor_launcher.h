#pragma once
// Starting the launcher's successor (a restart into a staged launcher): the
// instance lock is handed over through this one spawn, under its own number,
// and never by clearing its close-on-exec flag in this process.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zav_launcher_ui {

struct LauncherCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program name
  // Variables to set (a value) or remove (none); the rest is inherited.
  std::map<std::string, std::optional<std::string>> environment;
  int inherited_lock = -1;  // the descriptor the successor keeps; -1 for none
};

// Starts the program with the standard streams and session of this process
// and lets go of it. The error is the system's text.
std::expected<void, std::string> spawn_successor_launcher(const LauncherCommand& command);

}  // namespace zav_launcher_ui
