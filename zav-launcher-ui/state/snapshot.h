#pragma once

#include <nlohmann/json.hpp>

#include "zav-launcher-ui/state/launcher_state.h"

namespace zav_launcher_ui {

// The page's whole picture of the launcher. Never fails: every problem becomes
// the error text or a false flag.
nlohmann::json build_snapshot(const LauncherState& state);

// Sends {"type": "snapshot", "state": build_snapshot(state)}.
void emit_snapshot(LauncherState& state);

}  // namespace zav_launcher_ui
