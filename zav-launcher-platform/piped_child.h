#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "zav-launcher-platform/child_process.h"
#include "zav-launcher-platform/unique_fd.h"

namespace zav_launcher_platform {

// A child whose standard output is a pipe to this process: standard input and
// error on the null device, no other descriptor of this process, every signal
// at its default. It stays in the launcher's session unless asked otherwise.
struct PipedChildCommand {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // after the program name
  // Variables to set (a value) or remove (none); the rest is inherited.
  std::map<std::string, std::optional<std::string>> environment;
  bool own_session = false;
  // The child learns which process started it (ZAV_LAUNCHER_PARENT), so that
  // end_with_parent() there ties its life to the thread that called this.
  bool end_with_parent = false;
};

struct PipedChild {
  ChildProcess child;
  UniqueFd output;  // the reading end of its standard output (close-on-exec)
};

std::expected<PipedChild, std::error_code> spawn_piped_child(const PipedChildCommand& command);

}  // namespace zav_launcher_platform
