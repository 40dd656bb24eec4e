/*
 * Supplies the steps a LauncherState starts with. The state's own initializer calls default_hooks,
 * so it takes no state; each hook is given one when it runs.
 */
#include "zav-launcher-ui/launcher/launcher_state.h"

#include <cstdio>

#include "zav-launcher-ui/feed/feed_glue.h"
#include "zav-launcher-ui/launcher/close_and_restart.h"

namespace zav_launcher_ui {

void notify_through_port(LauncherState& state, const std::string& title, const std::string& body) {
  // Switched-off notifications and a missing port both end silently; only a failed show is logged.
  if (!state.prefs.notifications || state.ports.notifications == nullptr) return;
  if (auto shown = state.ports.notifications->show(title, body); !shown) {
    std::fprintf(stderr, "notification: %s\n", shown.error().c_str());
  }
}

LauncherHooks default_hooks() {
  LauncherHooks hooks;
  hooks.notify = notify_through_port;
  hooks.start_feed_refresh = start_feed_refresh;
  install_close_and_restart_hooks(hooks);
  return hooks;
}

}  // namespace zav_launcher_ui
