#pragma once

#include <string_view>

namespace zav_launcher_platform {

// Writes `message` to standard error in one write and ends the process at once:
// no destructor, exit handler or buffered output runs, and the exit status is a
// death by signal, never one of the launcher's exit codes.
[[noreturn]] void fail_fast(std::string_view message);

}  // namespace zav_launcher_platform
