#include "zav-launcher/core/fatal_error.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "zav-launcher-platform/code_address.h"
#include "zav-launcher-platform/fail_fast.h"
#include "zav-launcher-platform/fd_io.h"
#include "zav-launcher-platform/pipe.h"

namespace zav_launcher {
namespace {

std::mutex hook_mutex;
FatalHook& installed_hook() {
  static FatalHook hook = print_fatal_error;
  return hook;
}
std::atomic<bool> fatal_in_progress{false};
thread_local bool running_hook_here = false;
thread_local int thread_work_depth = 0;

// Unwinds a failed thread's work to `run_thread_work` once its hook has run.
struct ThreadWorkEnded {};

constexpr int kMaxStackFrames = 128;

void write_all(int fd, std::string_view text) { (void)zav_launcher_platform::write_all(fd, text); }

FatalHook current_hook() {
  std::lock_guard lock(hook_mutex);
  return installed_hook();
}

// Runs the hook on this thread; a hook that fails inside still lets the
// caller reach its exit.
void run_hook(const FatalErrorInfo& info) {
  running_hook_here = true;
  try {
    current_hook()(info);
  } catch (...) {
    write_all(zav_launcher_platform::standard_error(),
              "zav-launcher: fatal error: the fatal-error hook failed\n");
  }
  running_hook_here = false;
}

FatalErrorInfo make_info(std::string_view payload, bool is_text,
                         const std::source_location& where) {
  FatalErrorInfo info;
  try {
    info.payload = std::string(payload);
    info.file = where.file_name();
    info.stack = zav_launcher_platform::call_stack(kMaxStackFrames - 1);
  } catch (...) {
    // Out of memory: the hook gets what could be kept.
  }
  info.line = where.line();
  info.payload_is_text = is_text;
  return info;
}

[[noreturn]] void process_fatal(const FatalErrorInfo& info) {
  // Only the first fatal error runs the hook; a second one (from inside the
  // hook, or another thread at the same moment) leaves at once.
  if (running_hook_here) zav_launcher_platform::exit_at_once(kFatalExitCode);
  if (!fatal_in_progress.exchange(true)) {
    run_hook(info);
  } else {
    // Another thread is running the hook: wait for its exit.
    zav_launcher_platform::wait_for_exit();
  }
  zav_launcher_platform::exit_at_once(kFatalExitCode);
}

[[noreturn]] void on_terminate() {
  std::string payload = "terminate called without an active exception";
  bool is_text = true;
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const ThreadWorkEnded&) {
      // A failed thread's unwinding met a noexcept frame; its hook has run.
      zav_launcher_platform::exit_at_once(kFatalExitCode);
    } catch (const std::exception& error) {
      payload = error.what();
    } catch (...) {
      payload = "unknown exception";
      is_text = false;
    }
  }
  process_fatal(make_info(payload, is_text, std::source_location::current()));
}

}  // namespace

void print_fatal_error(const FatalErrorInfo& info) {
  std::string line = "zav-launcher: fatal error: " + info.payload + " at " + info.file + ":" +
                     std::to_string(info.line) + "\n";
  write_all(zav_launcher_platform::standard_error(), line);
}

FatalHook replace_fatal_hook(FatalHook hook) {
  std::lock_guard lock(hook_mutex);
  FatalHook previous = std::move(installed_hook());
  installed_hook() = hook ? std::move(hook) : FatalHook(print_fatal_error);
  return previous ? previous : FatalHook(print_fatal_error);
}

void install_terminate_handler() { std::set_terminate(on_terminate); }

bool run_thread_work(const std::function<void()>& work, std::source_location where) {
  struct Depth {
    Depth() { ++thread_work_depth; }
    ~Depth() { --thread_work_depth; }
  } depth;
  try {
    work();
    return true;
  } catch (const ThreadWorkEnded&) {
  } catch (const std::exception& error) {
    run_hook(make_info(error.what(), true, where));
  } catch (...) {
    run_hook(make_info("unknown exception", false, where));
  }
  return false;
}

void fatal_error(std::string_view payload, std::source_location where) {
  const FatalErrorInfo info = make_info(payload, true, where);
  if (thread_work_depth > 0 && !running_hook_here) {
    run_hook(info);
    throw ThreadWorkEnded{};
  }
  process_fatal(info);
}

}  // namespace zav_launcher
