#pragma once
// Events to the page as the web view hands them to the page's
// window.launcherEvent: one JSON object with a "type" beside its payload.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "zav-launcher-ui/bridge/message.h"

namespace zav_launcher_ui {

// The page event of `type` from a payload: a copy of an object payload (any
// other payload is dropped) with "type" set. Keys come out in byte order.
nlohmann::json page_event(std::string_view type, nlohmann::json payload = nlohmann::json::object());

// {"type": "result", "action", "exit", "fields"} and, when given, "play".
nlohmann::json result_event(Action action, std::int64_t exit, nlohmann::json fields,
                            std::optional<bool> play);

// The event's compact JSON, keys in byte order. Invalid UTF-8 in any text
// becomes U+FFFD, and U+2028/U+2029 are escaped so the text is safe inside a
// script on any engine.
std::string event_json(const nlohmann::json& event);

// "window.launcherEvent(" + event_json(event) + ");", the script the web view runs.
std::string event_script(const nlohmann::json& event);

}  // namespace zav_launcher_ui
