#include "zav-launcher-platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace zav_launcher_platform {

namespace {

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

// posix_spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ready = false;
  bool actions_ready = false;
  ~SpawnSetup() {
    if (attr_ready) posix_spawnattr_destroy(&attr);
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
  }
};

std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> entries;
  for (char** item = environ; item != nullptr && *item != nullptr; ++item) {
    std::string_view entry(*item);
    const std::size_t eq = entry.find('=');
    const std::string name(entry.substr(0, eq));
    if (changes.contains(name)) continue;
    entries.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

}  // namespace

std::uint32_t exit_code_from_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) return static_cast<std::uint32_t>(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    switch (WTERMSIG(wait_status)) {
      case SIGSEGV:
      case SIGBUS: return 0xC0000005u;
      case SIGILL: return 0xC000001Du;
      case SIGFPE: return 0xC0000094u;
      case SIGABRT: return 0xC0000409u;
      default: return 0xC000013Au;
    }
  }
  return 0xC000013Au;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_code_(std::exchange(other.exit_code_, {})) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  exit_code_ = std::exchange(other.exit_code_, {});
  return *this;
}

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(const ChildCommand& command) {
  SpawnSetup setup;
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return std::unexpected(errno_code(rc));
  setup.attr_ready = true;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) {
    return std::unexpected(errno_code(rc));
  }
  setup.actions_ready = true;

  // Own session (no terminal signals from the launcher's group), every signal
  // at its default and none blocked, whatever the worker changed for itself.
  // Every bit set by hand: sigfillset leaves out glibc's two internal signals,
  // which posix_spawn would otherwise hand to the client ignored.
  sigset_t all_signals;
  std::memset(&all_signals, 0xff, sizeof all_signals);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  int rc = posix_spawnattr_setflags(&setup.attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all_signals);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &no_signals);

  // The three streams on the null device; every other descriptor closed, so
  // that not even a descriptor someone forgot to mark close-on-exec reaches
  // the client (a pipe it held would keep the launcher's reader waiting).
  for (int fd = 0; fd < 3 && rc == 0; ++fd) {
    if (fd == 1 && command.stdout_descriptor >= 0) {
      rc = posix_spawn_file_actions_adddup2(&setup.actions, command.stdout_descriptor, 1);
      continue;
    }
    rc = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                          fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  int first_closed = 3;
  if (rc == 0 && command.inherited_descriptor >= 3) {
    // dup2 onto itself clears close-on-exec in the child only.
    rc = posix_spawn_file_actions_adddup2(&setup.actions, command.inherited_descriptor,
                                          command.inherited_descriptor);
    first_closed = command.inherited_descriptor + 1;
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, first_closed);
  if (rc == 0 && !command.working_directory.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&setup.actions,
                                              command.working_directory.c_str());
  }
  if (rc != 0) return std::unexpected(errno_code(rc));

  const std::string program = command.executable.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : command.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<std::string> environment = child_environment(command.environment);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(errno_code(rc));
  return ChildProcess(pid);
}

std::expected<std::optional<std::uint32_t>, std::error_code> ChildProcess::try_wait() {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::unexpected(errno_code(ECHILD));
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(pid_, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(errno_code(errno));
  if (rc == 0) return std::optional<std::uint32_t>();
  exit_code_ = exit_code_from_wait_status(status);
  return exit_code_;
}

std::expected<void, std::error_code> ChildProcess::kill() {
  if (exit_code_) return {};
  if (pid_ <= 0) return std::unexpected(errno_code(ECHILD));
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(errno_code(errno));
  return {};
}

std::expected<std::uint32_t, std::error_code> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return std::unexpected(errno_code(ECHILD));
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(pid_, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(errno_code(errno));
  exit_code_ = exit_code_from_wait_status(status);
  return *exit_code_;
}

void ChildProcess::detach() {
  pid_ = -1;
  exit_code_.reset();
}

}  // namespace zav_launcher_platform
