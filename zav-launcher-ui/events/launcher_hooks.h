#pragma once

#include "zav-launcher-ui/state/launcher_state.h"

namespace zav_launcher_ui {

// The launcher's own step for every hook but the tray's, which the window's
// start-up builds with the toolkit.
LauncherHooks default_hooks();

}  // namespace zav_launcher_ui
