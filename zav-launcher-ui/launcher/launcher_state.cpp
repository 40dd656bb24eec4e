#include "zav-launcher-ui/launcher/launcher_state.h"

#include <cstdio>

namespace zav_launcher_ui {

void notify_through_port(LauncherState& state, const std::string& title, const std::string& body) {
  if (!state.prefs.notifications || state.ports.notifications == nullptr) return;
  if (auto shown = state.ports.notifications->show(title, body); !shown) {
    std::fprintf(stderr, "notification: %s\n", shown.error().c_str());
  }
}

LauncherHooks default_hooks() {
  LauncherHooks hooks;
  hooks.notify = notify_through_port;
  return hooks;
}

}  // namespace zav_launcher_ui
