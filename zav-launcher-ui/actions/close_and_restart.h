#pragma once
// The launcher's decisions around a run that are not the run itself: pause,
// close and tray Quit, showing the window, the silent background update, the
// launcher's own update check and its outcome, and the restart into a staged
// launcher. All run on the loop thread.

#include <filesystem>
#include <string>
#include <variant>

#include "zav-launcher-ui/state/launcher_state.h"
#include "zav-launcher/selfupdate/launcher_update.h"

namespace zav_launcher_ui {

// The one outcome of a launcher self-update pass.
struct LauncherUpToDate {
  friend bool operator==(const LauncherUpToDate&, const LauncherUpToDate&) = default;
};
struct LauncherUpdateOutcome {
  std::variant<LauncherUpToDate, StagedLauncher, std::string> value;
};

void pause_operation(LauncherState& state);
void request_close(LauncherState& state);
void show_window(LauncherState& state);
void start_background_update(LauncherState& state);
void spawn_launcher_download(LauncherState& state);
// What a launcher update check is given; none when no check can run (no
// instance lock, no distribution or key, no data folder, an unversioned build).
std::optional<zav_launcher::LauncherUpdateInputs> launcher_update_inputs(
    const LauncherState& state);
void handle_launcher_update(LauncherState& state, const LauncherUpdateOutcome& outcome);
void restart_when_idle(LauncherState& state);
void relaunch_launcher(LauncherState& state, bool hidden);

// A root is saved and a process runs from its versions folder.
bool game_is_running(LauncherState& state);

// Puts this module's steps into the launcher's hooks.
void install_close_and_restart_hooks(LauncherHooks& hooks);

}  // namespace zav_launcher_ui
