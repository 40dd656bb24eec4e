#pragma once
// Events to the page: one JSON object with a "type" beside its payload,
// handed to the page's window.launcherEvent.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zav_launcher_ui {

// A copy of an object payload (any other payload is dropped) with "type" set
// to `type`. Keys are held in byte order. Never throws on any text.
nlohmann::json make_event(const nlohmann::json& payload, std::string_view type);

// The event's compact JSON, keys in byte order. Invalid UTF-8 in any text
// becomes U+FFFD, and U+2028/U+2029 are escaped so the text is safe inside a
// script on any engine.
std::string event_json(const nlohmann::json& event);

// "window.launcherEvent(" + event_json(event) + ");", the script the web view runs.
std::string event_script(const nlohmann::json& event);

}  // namespace zav_launcher_ui
