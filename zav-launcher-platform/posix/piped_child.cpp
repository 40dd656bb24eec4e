#include "zav-launcher-platform/piped_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "zav-launcher-platform/child_process.h"
#include "zav-launcher-platform/posix/spawn_setup.h"

namespace zav_launcher_platform {

using spawn::errno_code;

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

  // The launcher ignores SIGPIPE; the worker must start with the defaults.
  spawn::SpawnSetup setup;
  if (auto failed = setup.init()) return std::unexpected(failed);
  int rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing beyond the three streams, not even a descriptor someone forgot to
  // mark close-on-exec (an instance lock or another run's pipe).
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (rc != 0) return std::unexpected(errno_code(rc));

  auto pid = spawn::spawn_program(command.executable, command.arguments, command.environment, setup);
  if (!pid) return std::unexpected(pid.error());
  // Only the child may hold the writing end, or the reader never sees the end.
  write_end.reset();
  return Started{PipedChild(*pid), std::move(read_end)};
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
