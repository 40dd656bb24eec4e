/*
 * Builds events as JSON objects and turns them into script text. result_event goes through
 * page_event, which sets "type" last, and event_script wraps what event_json writes.
 */
#include "zav-launcher-ui/bridge/page_event.h"

namespace zav_launcher_ui {

nlohmann::json page_event(std::string_view type, nlohmann::json payload) {
  nlohmann::json event = payload.is_object() ? std::move(payload) : nlohmann::json::object();
  event["type"] = std::string(type);
  return event;
}

nlohmann::json result_event(Action action, std::int64_t exit, nlohmann::json fields,
                            std::optional<bool> play) {
  // A braced list of pairs that start with strings becomes a JSON object, so "play" can be added
  // by key.
  nlohmann::json payload = {
      {"action", std::string(action_name(action))}, {"exit", exit}, {"fields", std::move(fields)}};
  if (play) payload["play"] = *play;
  return page_event("result", std::move(payload));
}

std::string event_json(const nlohmann::json& event) {
  const std::string text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // U+2028 and U+2029 can only occur inside strings here, where an escape
  // means the same.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // Three bytes become a six-character escape; i += 2 and the loop's own step skip all three.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string event_script(const nlohmann::json& event) {
  return "window.launcherEvent(" + event_json(event) + ");";
}

}  // namespace zav_launcher_ui
