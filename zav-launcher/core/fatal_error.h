#pragma once
// The process-wide path for internal fatal errors. The program entry installs
// a hook (crash reporting's body, which spools an event and then calls the hook
// it replaced); `fatal_error` runs the hook once and ends the process with 101.
// A `std::terminate` (an exception nobody caught, a broken noexcept) takes the
// same path once `install_terminate_handler` has run.
//
// A thread started through `run_thread_work` is different: a failure there
// (an escaping exception, or `fatal_error` on that thread) still runs the hook,
// but ends only that thread's work; the process goes on.

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace zav_launcher {

inline constexpr int kFatalExitCode = 101;

struct FatalErrorInfo {
  std::string payload;  // what went wrong, one line
  std::string file;     // source location of the failure
  unsigned line = 0;
  bool payload_is_text = true;  // false for an exception that carries no text
  std::vector<void*> stack;     // return addresses of the failing thread, innermost first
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

// Runs `work` as one thread's whole job. A failure inside it goes through the
// installed hook (the exception's what() as the payload, this call's location
// when the failure has none of its own) and ends only this thread's work.
// Returns whether the work ran to its end.
bool run_thread_work(const std::function<void()>& work,
                     std::source_location where = std::source_location::current());

// Runs the installed hook once (a second fatal error inside it goes straight
// to the exit) and leaves through _exit(101): nothing unwinds, no static
// destructor runs. On a thread inside `run_thread_work` it runs the hook and
// unwinds to that thread's top instead.
[[noreturn]] void fatal_error(std::string_view payload,
                              std::source_location where = std::source_location::current());

}  // namespace zav_launcher
