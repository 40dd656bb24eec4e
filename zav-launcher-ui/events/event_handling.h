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

// One minute tick: the launcher update check, the background update, the
// restart check and the news feed, as the tick count asks.
void handle_tick(LauncherState& state);

// Brings the taskbar progress and the tray tooltip in step with the
// install or update percentage; nothing when it has not changed.
void update_progress_indicators(LauncherState& state);

// A desktop notification, when the player allows them; the launcher's
// identity is registered before the first one.
void notify(LauncherState& state, const std::string& title, const std::string& body);

// Writes the root, the active release and whether a run is active into the
// report context the crash-report thread reads; `wake` asks it for a pass.
void publish_report_context(LauncherState& state, bool wake);

// The launcher's own steps for the hooks that the window's start-up fills.
void install_window_hooks(LauncherHooks& hooks);

}  // namespace zav_launcher_ui
