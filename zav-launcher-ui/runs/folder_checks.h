#pragma once
// What stands in a folder's way is worked out on a thread of its own: the
// folder may hold any number of files, and the window answers meanwhile. Each
// check is numbered; only the answer awaited is taken.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "zav-launcher-ui/state/launcher_state.h"

namespace zav_launcher_ui {

// The real check as the hook's default.
void install_folder_check_hook(LauncherHooks& hooks);

// Starts checking `folder`; the answer comes back as a FolderChecked event
// carrying the number returned.
std::uint64_t start_folder_check(LauncherState& state, const std::string& folder, FolderUse use);

// After a status run that found no installation in order (`status_error`,
// its failure text, when it failed): checks the saved folder again, keeping
// what it showed until the answer: an installation at fault, or the release
// of `shown`, the status report on show before this run, stays with the new
// failure. After one that did, nothing stands in its way and a check under
// way is dropped.
void check_saved_folder(LauncherState& state, bool installed,
                        std::optional<std::string> status_error = std::nullopt,
                        const std::optional<nlohmann::json>& shown = std::nullopt);

// Takes the answer awaited for the saved folder and sends a snapshot; false
// for any other answer.
bool take_saved_folder_verdict(LauncherState& state, const user_events::FolderChecked& checked);

}  // namespace zav_launcher_ui
