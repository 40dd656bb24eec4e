#include "zav-launcher-platform/piped_child.h"

#include <utility>

#include "zav-launcher-platform/pipe.h"

namespace zav_launcher_platform {

std::expected<PipedChild, std::error_code> spawn_piped_child(const ChildCommand& command) {
  auto pipe = make_pipe();
  if (!pipe) return std::unexpected(pipe.error());
  UniqueFd read_end = std::move(pipe->read_end);
  UniqueFd write_end = std::move(pipe->write_end);

  ChildCommand spawn = command;
  spawn.stdout_descriptor = write_end.get();
  auto child = ChildProcess::spawn(spawn);
  if (!child) return std::unexpected(child.error());
  // Only the child may hold the writing end, or the reader never sees the end.
  write_end.reset();
  return PipedChild{std::move(*child), std::move(read_end)};
}

}  // namespace zav_launcher_platform
