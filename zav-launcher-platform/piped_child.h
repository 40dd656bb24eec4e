#pragma once

#include <expected>
#include <system_error>

#include "zav-launcher-platform/child_process.h"
#include "zav-launcher-platform/unique_fd.h"

namespace zav_launcher_platform {

struct PipedChild {
  ChildProcess child;
  UniqueFd output;  // the reading end of its standard output (close-on-exec)
};

// Starts the command with its standard output a pipe to this process (in
// place of any `stdout_descriptor` the command names).
std::expected<PipedChild, std::error_code> spawn_piped_child(const ChildCommand& command);

}  // namespace zav_launcher_platform
