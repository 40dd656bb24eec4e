#include "zav-launcher-platform/piped_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "zav-launcher-platform/child_process.h"

extern char** environ;

namespace zav_launcher_platform {

namespace {

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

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
    const std::string name(entry.substr(0, entry.find('=')));
    if (changes.contains(name)) continue;
    entries.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

}  // namespace

PipedChild::PipedChild(PipedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_code_(std::exchange(other.exit_code_, {})) {}

PipedChild& PipedChild::operator=(PipedChild&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  exit_code_ = std::exchange(other.exit_code_, {});
  return *this;
}

std::expected<PipedChild::Started, std::error_code> PipedChild::spawn(
    const PipedChildCommand& command) {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  SpawnSetup setup;
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return std::unexpected(errno_code(rc));
  setup.attr_ready = true;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) {
    return std::unexpected(errno_code(rc));
  }
  setup.actions_ready = true;

  // The launcher ignores SIGPIPE; the worker must start with the defaults.
  sigset_t all_signals;
  sigfillset(&all_signals);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  int rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all_signals);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &no_signals);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing beyond the three streams, not even a descriptor someone forgot to
  // mark close-on-exec (an instance lock or another run's pipe).
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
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
  // Only the child may hold the writing end, or the reader never sees the end.
  write_end.reset();
  return Started{PipedChild(pid), std::move(read_end)};
}

std::expected<std::optional<std::uint32_t>, std::error_code> PipedChild::try_wait() {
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

std::expected<void, std::error_code> PipedChild::kill() {
  if (exit_code_) return {};
  if (pid_ <= 0) return std::unexpected(errno_code(ECHILD));
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(errno_code(errno));
  return {};
}

}  // namespace zav_launcher_platform
