#pragma once
// The page actions that change the launcher's own configuration or open a
// link: settings, browse_folder, save_settings, save_prefs, crash_reports,
// open_story, open_privacy (and restart_launcher, which has no run of its own).
// Each runs on the loop thread and answers the page with its own event.

#include <optional>
#include <string>

#include "zav-launcher-ui/bridge/message.h"
#include "zav-launcher-ui/state/launcher_state.h"

namespace zav_launcher_ui {

// Save folder's answer while the game runs from the saved folder.
inline constexpr const char* kGameRunsRefusal =
    "Only one game can run at a time; close Tarvenholt before changing the installation folder.";

void settings_action(LauncherState& state);
void browse_folder(LauncherState& state);
// Checks the folder off the loop; folder_checked saves it once that answers.
void save_settings_action(LauncherState& state, const std::string& root);
void save_prefs_action(LauncherState& state, const std::optional<PrefsUpdate>& update);
void crash_reports_action(LauncherState& state, bool enabled);
void open_story(LauncherState& state, const std::string& id);
void open_privacy(LauncherState& state);

// A folder check's answer: the save it was started for goes on, or the saved
// folder's refusal is shown; any other answer is dropped.
void folder_checked(LauncherState& state, const user_events::FolderChecked& checked);

// The dispatcher's entry for the actions above and restart_launcher.
void handle_settings_and_link_action(LauncherState& state, const Message& message);

}  // namespace zav_launcher_ui
