#pragma once
// The event loop's body. Everything the launcher does happens here, on the
// UI thread, one event at a time: the toolkit's two events that matter (the
// loop's start and the window's close request) and every UserEvent that a
// thread or callback posted through the proxy.

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "zav-launcher-ui/desktop/user_event.h"
#include "zav-launcher-ui/state/launcher_state.h"

namespace zav_launcher_ui {

namespace loop_events {
struct Started {};         // the loop's first event
struct CloseRequested {};  // the window manager's close button
}  // namespace loop_events

using LoopEvent = std::variant<loop_events::Started, loop_events::CloseRequested, UserEvent>;

// Handles one event; true when the loop must end (the process then exits 0).
bool handle_event(LauncherState& state, LoopEvent&& event);

// Brings the taskbar progress and the tray tooltip in step with the
// install or update percentage; nothing when it has not changed.
void update_progress_indicators(LauncherState& state);

// The launcher's own steps for the hooks that the window's start-up fills.
void install_window_hooks(LauncherHooks& hooks);

}  // namespace zav_launcher_ui
