#pragma once
// The path of the running launcher executable.

#include <expected>
#include <filesystem>
#include <system_error>

namespace zav_launcher_platform {

// Read from /proc/self/exe on the first call and kept: after a self-update has
// renamed the file away the link would read "... (deleted)", so later calls
// answer the path the process was started from. The first failure is kept too.
std::expected<std::filesystem::path, std::error_code> own_executable_path();

}  // namespace zav_launcher_platform
