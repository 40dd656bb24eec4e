/*
 * Spawns the next launcher from the caller's command after forcing the session and stream
 * settings, and builds the variable that names the lock descriptor. The caller puts that pair and
 * the descriptor into the command; the spawn adds neither.
 */
#include "zav-launcher-ui/selfupdate/successor_launcher.h"

#include "zav-launcher/fsx/io_error.h"

namespace zav_launcher_ui {

std::expected<void, std::string> spawn_successor_launcher(
    zav_launcher_platform::ChildCommand command) {
  command.own_session = false;
  command.inherit_streams = true;
  auto child = zav_launcher_platform::ChildProcess::spawn(command);
  if (!child) return std::unexpected(zav_launcher::IoError::from(child.error()).display());
  // Not waited for: this process ends right after a successful restart.
  child->detach();
  return {};
}

std::vector<std::pair<std::string, std::string>> lock_handover_env(int lock_fd) {
  return {{"ZAV_LAUNCHER_LOCK", std::to_string(lock_fd)}};
}

}  // namespace zav_launcher_ui
