#include "zav-launcher-platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/posix/repeat_interrupted.h"
#include "zav-launcher-platform/posix/spawn_setup.h"
#include "zav-launcher-platform/process_signals.h"

namespace zav_launcher_platform {

namespace {

// The code of a process that was ended (STATUS_CONTROL_C_EXIT), for every
// signal that is no fault of its own.
constexpr std::uint32_t kEndedExitCode = 0xC000013Au;

class ProcessStartCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "process start"; }
  std::string message(int seconds) const override {
    return "the new process had not reached its program after " + std::to_string(seconds) +
           " s and was ended";
  }
};

}  // namespace

const std::error_category& process_start_category() {
  static const ProcessStartCategory category;
  return category;
}

std::error_code start_stalled(std::chrono::steady_clock::duration limit) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  return {static_cast<int>(seconds), process_start_category()};
}

std::uint32_t exit_code_from_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) return static_cast<std::uint32_t>(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    switch (WTERMSIG(wait_status)) {
      case SIGSEGV:
      case SIGBUS:
        return 0xC0000005u;
      case SIGILL:
        return 0xC000001Du;
      case SIGFPE:
        return 0xC0000094u;
      case SIGABRT:
        return 0xC0000409u;
      default:
        return kEndedExitCode;
    }
  }
  return kEndedExitCode;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_code_(std::exchange(other.exit_code_, {})),
      end_signal_(std::exchange(other.end_signal_, 0)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  exit_code_ = std::exchange(other.exit_code_, {});
  end_signal_ = std::exchange(other.end_signal_, 0);
  return *this;
}

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const ChildCommand& command) {
  if (command.end_with_parent) {
    ChildCommand told = command;
    told.end_with_parent = false;
    told.environment[kParentVariable] = std::to_string(::getpid());
    return spawn(told);
  }
  spawn::StartPlan plan;
  plan.new_session = command.own_session;
  plan.limit = command.start_limit;
  // The three streams on the null device; every other descriptor closed, so
  // that not even a descriptor someone forgot to mark close-on-exec reaches
  // the client (a pipe it held would keep the launcher's reader waiting).
  for (int fd = 0; fd < 3 && !command.inherit_streams; ++fd) {
    if (fd == 1 && command.stdout_descriptor >= 0) {
      plan.streams[fd].from = command.stdout_descriptor;
    } else {
      plan.streams[fd].null_device = true;
    }
  }
  if (command.inherited_descriptor >= 3) plan.kept_descriptor = command.inherited_descriptor;
  // Started through a descriptor: the file that was opened runs, whatever its
  // name holds by now. The starting process's descriptor is executed, valid
  // while the start waits for the exec, so the child holds none of it. A
  // script is the exception: its interpreter opens it and finds its files by
  // the name it is given, so it starts by its name, which the caller checked.
  std::string exec_name;
  if (command.executable_descriptor >= 0) {
    char magic[2] = {};
    const bool script = ::pread(command.executable_descriptor, magic, 2, 0) == 2 &&
                        magic[0] == '#' && magic[1] == '!';
    if (!script) {
      exec_name = "/proc/" + std::to_string(::getpid()) + "/fd/" +
                  std::to_string(command.executable_descriptor);
    }
  }
  if (command.working_directory_descriptor >= 0) {
    plan.directory_descriptor = command.working_directory_descriptor;
  } else {
    plan.directory = command.working_directory.string();
  }

  auto pid = spawn::spawn_program(command.executable, command.arguments, command.environment, plan,
                                  exec_name);
  if (!pid) return std::unexpected(pid.error());
  return ChildProcess(*pid);
}

std::expected<std::optional<std::uint32_t>, std::error_code> ChildProcess::try_wait() {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::unexpected(os_error(ECHILD));
  int status = 0;
  const pid_t rc = repeat_interrupted([&] { return waitpid(pid_, &status, WNOHANG); });
  if (rc < 0) return std::unexpected(os_error(errno));
  if (rc == 0) return std::optional<std::uint32_t>();
  ended(status);
  return exit_code_;
}

std::expected<void, std::error_code> ChildProcess::kill() {
  if (exit_code_) return {};
  if (pid_ <= 0) return std::unexpected(os_error(ECHILD));
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(os_error(errno));
  return {};
}

std::expected<std::uint32_t, std::error_code> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return std::unexpected(os_error(ECHILD));
  int status = 0;
  const pid_t rc = repeat_interrupted([&] { return waitpid(pid_, &status, 0); });
  if (rc < 0) return std::unexpected(os_error(errno));
  ended(status);
  return *exit_code_;
}

void ChildProcess::ended(int wait_status) {
  exit_code_ = exit_code_from_wait_status(wait_status);
  end_signal_ = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
}

void ChildProcess::detach() {
  pid_ = -1;
  exit_code_.reset();
  end_signal_ = 0;
}

std::string signal_name(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  if (abbreviation == nullptr) return "signal " + std::to_string(signal);
  return std::string("SIG") + abbreviation;
}

std::expected<DeadlineWait, std::error_code> wait_with_deadline(
    ChildProcess& child, std::chrono::steady_clock::duration limit,
    std::chrono::steady_clock::duration poll, const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready && ready()) return DeadlineWait{.end = DeadlineWait::End::kReady};
    auto status = child.try_wait();
    if (!status) return std::unexpected(status.error());
    if (*status) {
      // A death the exit code tells no more of than "ended" names its signal.
      const bool unnamed = **status == kEndedExitCode && child.end_signal() != 0;
      return DeadlineWait{DeadlineWait::End::kExited, **status,
                          unnamed ? signal_name(child.end_signal()) : std::string()};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child.kill();
      (void)child.wait();
      return DeadlineWait{.end = DeadlineWait::End::kTimedOut};
    }
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace zav_launcher_platform
