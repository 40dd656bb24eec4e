#include "zav-launcher-platform/piped_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zav_launcher_platform {

std::expected<PipedChild, std::error_code> spawn_piped_child(const PipedChildCommand& command) {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  ChildCommand spawn;
  spawn.executable = command.executable;
  spawn.arguments = command.arguments;
  spawn.environment = command.environment;
  spawn.stdout_descriptor = write_end.get();
  spawn.own_session = false;
  auto child = ChildProcess::spawn(spawn);
  if (!child) return std::unexpected(child.error());
  // Only the child may hold the writing end, or the reader never sees the end.
  write_end.reset();
  return PipedChild{std::move(*child), std::move(read_end)};
}

}  // namespace zav_launcher_platform
