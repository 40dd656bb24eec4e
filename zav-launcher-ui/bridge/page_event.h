#pragma once
// Events to the page as the web view hands them to the page's
// window.launcherEvent: one JSON object with a "type" beside its payload.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zav_launcher_ui {

// The event's compact JSON, keys in byte order. Invalid UTF-8 in any text
// becomes U+FFFD, and U+2028/U+2029 are escaped so the text is safe inside a
// script on any engine.
std::string event_json(const nlohmann::json& event);

// "window.launcherEvent(" + event_json(event) + ");", the script the web view runs.
std::string event_script(const nlohmann::json& event);

}  // namespace zav_launcher_ui
