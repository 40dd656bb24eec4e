#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "zav-launcher-ui/state/launcher_state.h"

namespace zav_launcher_ui {

// The page event of `type` from a payload: a copy of an object payload (any
// other payload is dropped) with "type" set. Keys come out in byte order.
nlohmann::json page_event(std::string_view type, nlohmann::json payload = nlohmann::json::object());

// Hands an event to the page port, when there is one.
void emit_page_event(LauncherState& state, const nlohmann::json& event);

// {"type": "result", "action", "exit", "fields"} and, when given, "play".
nlohmann::json result_event(Action action, std::int64_t exit, nlohmann::json fields,
                            std::optional<bool> play);

}  // namespace zav_launcher_ui
