#include "zav-launcher-ui/state/page_events.h"

namespace zav_launcher_ui {

nlohmann::json page_event(std::string_view type, nlohmann::json payload) {
  nlohmann::json event = payload.is_object() ? std::move(payload) : nlohmann::json::object();
  event["type"] = std::string(type);
  return event;
}

void emit_page_event(LauncherState& state, const nlohmann::json& event) {
  if (state.ports.page != nullptr) state.ports.page->emit_event(event);
}

nlohmann::json result_event(Action action, std::int64_t exit, nlohmann::json fields,
                            std::optional<bool> play) {
  nlohmann::json payload = {
      {"action", std::string(action_name(action))}, {"exit", exit}, {"fields", std::move(fields)}};
  if (play) payload["play"] = *play;
  return page_event("result", std::move(payload));
}

}  // namespace zav_launcher_ui
