#pragma once
// What every process the launcher starts has in common: posix_spawn's
// attributes and file actions, every signal at its default and none blocked,
// and the environment with the caller's changes.

#include <spawn.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "zav-launcher-platform/basics.h"

namespace zav_launcher_platform::spawn {

// Attributes and file actions, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Both initialised, every signal at its default and none blocked, with
  // `extra_flags` (e.g. POSIX_SPAWN_SETSID) besides.
  std::error_code init(short extra_flags = 0);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;

 private:
  bool attr_ready_ = false;
  bool actions_ready_ = false;
};

// This process's environment without the names in `changes`, then those of
// them that have a value.
std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes);

// Starts `program` with `arguments` (after its name) and the environment; with
// `exec_name` given, that name is executed and `program` is only the name the
// child sees.
std::expected<pid_t, std::error_code> spawn_program(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::map<std::string, std::optional<std::string>>& changes, const SpawnSetup& setup,
    const std::string& exec_name = {});

}  // namespace zav_launcher_platform::spawn
