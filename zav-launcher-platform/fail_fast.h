#pragma once

#include <string_view>

namespace zav_launcher_platform {

// Writes `message` to standard error in one write and ends the process at once:
// no destructor, exit handler or buffered output runs, and the exit status is a
// death by signal, never one of the launcher's exit codes.
[[noreturn]] void fail_fast(std::string_view message);

// Ends the process at once with exit status `code`: no destructor, exit
// handler or buffered output runs.
[[noreturn]] void exit_at_once(int code);

// Sleeps until the process ends, for a thread that waits on another one's exit.
[[noreturn]] void wait_for_exit();

}  // namespace zav_launcher_platform
