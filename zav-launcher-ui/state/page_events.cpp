/*
 * An event emitted while no page port is set is dropped, not queued.
 */
#include "zav-launcher-ui/state/page_events.h"

namespace zav_launcher_ui {

void emit_page_event(LauncherState& state, const nlohmann::json& event) {
  if (state.ports.page != nullptr) state.ports.page->emit_event(event);
}

}  // namespace zav_launcher_ui
