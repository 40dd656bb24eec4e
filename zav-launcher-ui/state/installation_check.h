#pragma once

#include <optional>
#include <string>

#include "zav-launcher-ui/state/launcher_state.h"

namespace zav_launcher_ui {

// The checks of the installation that a command on an existing root runs on:
// the state document read afresh (the root is never locked), then the
// publisher trust. Nothing, or the text that refuses it.
std::optional<std::string> check_existing_installation(const LauncherState& state);

}  // namespace zav_launcher_ui
