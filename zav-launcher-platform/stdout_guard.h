#pragma once

#include <expected>
#include <system_error>

namespace zav_launcher_platform {

// Keeps the process's standard output from being inherited by anything it
// starts (close-on-exec on descriptor 1), so a game client started by a worker
// never holds the windowed launcher's pipe open. Fails when there is no
// standard output.
std::expected<void, std::error_code> protect_stdout();

}  // namespace zav_launcher_platform
