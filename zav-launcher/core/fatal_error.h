#pragma once
// The process-wide path for internal fatal errors. The program entry installs
// a hook (crash reporting's body, which spools an event and then calls the hook
// it replaced); `fatal_error` runs the hook once and ends the process with 101.
// A `std::terminate` (an exception nobody caught, a broken noexcept) takes the
// same path once `install_terminate_handler` has run.

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace zav_launcher {

inline constexpr int kFatalExitCode = 101;

struct FatalErrorInfo {
  std::string payload;   // what went wrong, one line
  std::string file;      // source location of the failure
  unsigned line = 0;
};

using FatalHook = std::function<void(const FatalErrorInfo&)>;

// The default hook: writes "zav-launcher: fatal error: {payload} at {file}:{line}"
// to standard error and nothing else.
void print_fatal_error(const FatalErrorInfo& info);

// Swaps the installed hook for `hook` and returns the one it replaced (the
// default hook when none was installed). Call before threads start.
FatalHook replace_fatal_hook(FatalHook hook);

// Routes std::terminate through `fatal_error`, with the escaping exception's
// what() as the payload when there is one.
void install_terminate_handler();

// Runs the installed hook once (a second fatal error inside it goes straight
// to the exit) and leaves through _exit(101): nothing unwinds, no static
// destructor runs.
[[noreturn]] void fatal_error(std::string_view payload,
                              std::source_location where = std::source_location::current());

}  // namespace zav_launcher
