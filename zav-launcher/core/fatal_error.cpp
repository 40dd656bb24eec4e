#include "zav-launcher/core/fatal_error.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <mutex>

namespace zav_launcher {
namespace {

std::mutex hook_mutex;
FatalHook& installed_hook() {
  static FatalHook hook = print_fatal_error;
  return hook;
}
std::atomic<bool> fatal_in_progress{false};
thread_local bool running_hook_here = false;

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void on_terminate() {
  std::string payload = "terminate called without an active exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      payload = error.what();
    } catch (...) {
      payload = "unknown exception";
    }
  }
  fatal_error(payload);
}

}  // namespace

void print_fatal_error(const FatalErrorInfo& info) {
  std::string line = "zav-launcher: fatal error: " + info.payload + " at " + info.file + ":" +
                     std::to_string(info.line) + "\n";
  write_all(STDERR_FILENO, line);
}

FatalHook replace_fatal_hook(FatalHook hook) {
  std::lock_guard lock(hook_mutex);
  FatalHook previous = std::move(installed_hook());
  installed_hook() = hook ? std::move(hook) : FatalHook(print_fatal_error);
  return previous ? previous : FatalHook(print_fatal_error);
}

void install_terminate_handler() { std::set_terminate(on_terminate); }

void fatal_error(std::string_view payload, std::source_location where) {
  // Only the first fatal error runs the hook; a second one (from inside the
  // hook, or another thread at the same moment) leaves at once.
  if (running_hook_here) ::_exit(kFatalExitCode);
  if (!fatal_in_progress.exchange(true)) {
    running_hook_here = true;
    FatalHook hook;
    {
      std::lock_guard lock(hook_mutex);
      hook = installed_hook();
    }
    try {
      hook(FatalErrorInfo{std::string(payload), where.file_name(), where.line()});
    } catch (...) {
      write_all(STDERR_FILENO, "zav-launcher: fatal error: the fatal-error hook failed\n");
    }
  } else {
    // Another thread is running the hook: wait for its exit.
    for (;;) ::pause();
  }
  ::_exit(kFatalExitCode);
}

}  // namespace zav_launcher
