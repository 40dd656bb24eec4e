#pragma once

#include <nlohmann/json.hpp>

#include "zav-launcher-ui/bridge/page_event.h"
#include "zav-launcher-ui/state/launcher_state.h"

namespace zav_launcher_ui {

// Hands an event to the page port, when there is one.
void emit_page_event(LauncherState& state, const nlohmann::json& event);

}  // namespace zav_launcher_ui
