#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "zav-launcher-ui/state/launcher_state.h"

namespace zav_launcher_ui {

// Runs one validated page message. Never waits for a worker; every outcome
// reaches the page as an event.
void handle_action(LauncherState& state, const Message& message);

// Whether the action counts as the player's activity (it ends the window in
// which a staged launcher may restart a visible launcher on its own).
bool clears_restart_deadline(Action action);

// The executable's path followed by ".resume-update".
std::filesystem::path resume_marker_path(const std::filesystem::path& exe_path);

// The resume marker's number: white space trimmed, an optional "+", digits
// within 64 bits.
std::optional<std::uint64_t> parse_marker_number(std::string_view text);

// Whether the marker asks for an update to resume; the marker is deleted in
// every case.
bool take_resume_marker(LauncherState& state);

}  // namespace zav_launcher_ui
