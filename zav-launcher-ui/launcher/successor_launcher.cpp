/*
 * Copies a LauncherCommand into the platform's spawn request, starts the program and lets go of
 * it.
 */
#include "zav-launcher-ui/launcher/successor_launcher.h"

#include "zav-launcher-platform/child_process.h"
#include "zav-launcher/fsx/io_error.h"

namespace zav_launcher_ui {

std::expected<void, std::string> spawn_successor_launcher(const LauncherCommand& command) {
  zav_launcher_platform::ChildCommand spawn;
  spawn.executable = command.program;
  spawn.arguments = command.arguments;
  spawn.environment = command.environment;
  // Passed on as it stands, including the -1 that means no descriptor.
  spawn.inherited_descriptor = command.inherited_lock;
  spawn.own_session = false;
  spawn.inherit_streams = true;
  auto child = zav_launcher_platform::ChildProcess::spawn(spawn);
  if (!child) return std::unexpected(zav_launcher::IoError::from(child.error()).display());
  // Not waited for: this process ends right after a successful restart.
  child->detach();
  // Success means only that the program was started, not that it came up or took over.
  return {};
}

}  // namespace zav_launcher_ui
