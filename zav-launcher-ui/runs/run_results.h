#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zav-launcher-ui/state/launcher_state.h"

namespace zav_launcher_ui {

// Stores the error text (none clears it) and sends a snapshot.
void send_snapshot(LauncherState& state, std::optional<std::string> error);

// send_snapshot with the text, then for every action but status a failed
// "result" event.
void reject_action(LauncherState& state, Action action, const std::string& message);

// reject_action for save_settings.
void reject_save_settings(LauncherState& state, const std::string& message);

// A status run when a root is saved and no run is active, else a snapshot.
void refresh_status(LauncherState& state);

// One output line of a run: progress to the page, the result kept, a bad line
// kept as the run's output error. Lines of other runs are dropped.
void handle_worker_line(LauncherState& state, std::uint64_t run, std::string_view line);

// A WorkerOutputError of the current run becomes its output error.
void store_worker_output_error(LauncherState& state, std::uint64_t run, std::string message);

// What a Play starts: the update that brings the game up to date, or where
// the last status found nothing installed, the install that the page's main
// button offers then.
Action play_run(const LauncherState& state);

// The end of a run: reconciles it, tells the page, reports failures and starts
// chained work. True when the loop must stop now.
bool finish_worker(LauncherState& state, std::uint64_t run,
                   const user_events::WorkerOutcome& outcome);

}  // namespace zav_launcher_ui
