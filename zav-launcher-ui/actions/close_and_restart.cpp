/*
 * Decides when a run is paused, when a close hides the window or ends the loop, and when a staged
 * launcher takes over. A detached thread checks for a launcher update and posts one outcome, which
 * handle_launcher_update stores as the phase in the shared LauncherState. restart_when_idle then
 * relaunches unless a run, the game, a preference or a visible window without an open deadline
 * holds it back. In relaunch_launcher the order matters: the successor must have started with the
 * lock's descriptor before this process lets its own lock go and asks to exit.
 */
#include "zav-launcher-ui/actions/close_and_restart.h"

#include <system_error>

#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher-ui/actions/action_dispatch.h"
#include "zav-launcher-ui/actions/launcher_download.h"
#include "zav-launcher-ui/runs/run_results.h"
#include "zav-launcher-ui/runs/worker_start.h"
#include "zav-launcher-ui/selfupdate/successor_launcher.h"
#include "zav-launcher-ui/state/page_events.h"
#include "zav-launcher-ui/state/snapshot.h"
#include "zav-launcher/core/fatal_error.h"
#include "zav-launcher/net/url.h"
#include "zav-launcher/selfupdate/update_paths.h"
#include "zav-release/minisign.h"

namespace zav_launcher_ui {

namespace {

// pause_operation accepts these two actions, and request_close uses the same test, so a close
// pauses exactly what the player could pause.
bool is_install_or_update(Action a) { return a == Action::Install || a == Action::Update; }

// The hook may be empty; the notification is then dropped without an error.
void notify_through_hook(LauncherState& state, const std::string& title, const std::string& body) {
  if (state.hooks.notify) state.hooks.notify(state, title, body);
}

// Everything of the restart rule but the window's part.
bool idle_for_restart(LauncherState& state) {
  // A pending Play or a paused action is work the player still expects, so either blocks the
  // restart. The game test stands last because it probes processes, which is needed only when the
  // flags pass. A current run is not tested here; restart_when_idle looks at it first.
  return !state.run.play_after_update && !state.run.paused_action &&
         !state.launcher_update.restarting() && !state.window.quit_when_done &&
         !game_is_running(state);
}

// The resume marker; a failure is ignored, the restart goes on without it.
void write_resume_marker(const std::filesystem::path& path, const std::string& text) {
  auto file = zav_launcher_platform::File::create_truncate(path);
  if (file) (void)file->write_all(std::as_bytes(std::span(text.data(), text.size())));
}

// No deadline counts as closed, and so does the very moment it is reached. The steady clock keeps
// changes of the system time from moving it.
bool deadline_open(LauncherState& state) {
  return state.launcher_update.restart_deadline &&
         state.ports.clock->steady_now() < *state.launcher_update.restart_deadline;
}

}  // namespace

bool game_is_running(LauncherState& state) {
  if (!state.root) return false;
  return state.ports.processes->running_under(std::filesystem::path(*state.root) / "versions");
}

// Pausing kills the child process and marks the run as paused; run.current stays set here. A
// second pause of the same run finds the mark and only sends a snapshot.
void pause_operation(LauncherState& state) {
  if (!state.run.current) return;
  if (!is_install_or_update(state.run.current->action))
    return send_snapshot(state, "only install and update can be paused");
  if (!state.run.current->paused && state.run.current->child) {
    // The supervisor holds this lock only for one poll.
    std::lock_guard lock(state.run.current->child->lock);
    if (state.run.current->child->process) {
      // A failed kill leaves the run unmarked, so pause can be tried again, and the error text
      // goes out with the snapshot below.
      if (auto killed = state.run.current->child->process->kill(); !killed) {
        state.error = "pause update: " + killed.error();
      } else {
        state.run.current->paused = true;
      }
    }
  }
  emit_snapshot(state);
}

// Dropping the deadline matters: once the window is visible, restart_when_idle needs an open one,
// so a staged launcher no longer replaces a window the player has just called up.
void show_window(LauncherState& state) {
  state.ports.window->show();
  state.window.hidden = false;
  state.window.shown_progress.reset();
  state.launcher_update.restart_deadline.reset();
}

// Hides to the tray when there is one, the preference allows it and the player did not choose tray
// Quit. Otherwise the launcher exits at once, or waits for the current run with quit_when_done
// set.
void request_close(LauncherState& state) {
  if (state.ports.tray == nullptr || !state.prefs.close_to_tray || state.window.tray_quit) {
    if (!state.run.current) {
      state.window.exit_requested = true;
      return;
    }
    // Set before the action is looked at, so it holds for each kind of run. It also keeps
    // idle_for_restart and start_background_update from beginning something new while the launcher
    // waits to quit.
    state.window.quit_when_done = true;
    const Action action = state.run.current->action;
    if (is_install_or_update(action)) return pause_operation(state);
    // Tray Quit during Play or Status waits silently. Other runs that cannot be paused, such as
    // Repair, bring the window back with the reason.
    if (state.window.tray_quit && (action == Action::Play || action == Action::Status)) return;
    show_window(state);
    return send_snapshot(
        state, "wait for " + std::string(action_name(action)) + " to finish before closing");
  }
  state.ports.window->hide();
  state.window.hidden = true;
  if (!state.prefs.tray_hint_shown) {
    // Marked before the save, so the hint appears once in this session even if the preferences
    // cannot be written.
    state.prefs.tray_hint_shown = true;
    if (state.prefs_path) (void)save_prefs(state.prefs, *state.prefs_path);
    notify_through_hook(
        state, "Tarvenholt Launcher is still running",
        "It keeps the game up to date from the notification area. Right-click its icon to quit.");
  }
  // A hidden window needs no open deadline, so a launcher staged earlier may take over now.
  restart_when_idle(state);
}

// Starts a silent update after a status whose outcome is "ok"; one with "not-installed", for
// example, starts nothing.
void start_background_update(LauncherState& state) {
  if (!state.run.last_status || !state.run.last_status->is_object()) return;
  const auto outcome = state.run.last_status->find("outcome");
  if (outcome == state.run.last_status->end() || *outcome != "ok" || state.run.current) return;
  // A paused action must not be resumed behind the player's back, and a pending Play, a pending
  // quit or a required launcher update comes first.
  if (state.run.paused_action || state.run.play_after_update || state.window.quit_when_done ||
      state.launcher_update.required) {
    return;
  }
  if (game_is_running(state)) return;
  state.run.background = true;
  start_worker(state, Action::Update);
  // start_worker can refuse and leave no current run. Without this reset the flag would stay set
  // with no background run behind it.
  if (!state.run.current) state.run.background = false;
}

std::optional<zav_launcher::LauncherUpdateInputs> launcher_update_inputs(
    const LauncherState& state) {
  if (!state.instance_lock || state.build_seq == 0 || !state.settings_path.has_parent_path() ||
      !state.distribution) {
    return std::nullopt;
  }
  auto key = zav_release::parse_public_key_text(state.distribution->public_key);
  if (!key) return std::nullopt;
  zav_launcher::LauncherUpdateInputs inputs;
  // With a final slash, a relative URL extends the base path instead of replacing its last
  // segment.
  inputs.base_url = zav_launcher::with_final_slash(state.distribution->base_url);
  inputs.channel = zav_launcher::launcher_channel_name(state.distribution->channel);
  inputs.key = std::move(*key);
  inputs.store_path =
      zav_launcher::launcher_store_path(state.settings_path.parent_path(), inputs.channel);
  inputs.download_dir = state.exe_path.parent_path() / "launcher-download";
  inputs.paths = zav_launcher::launcher_update_paths(state.exe_path);
  inputs.build_seq = state.build_seq;
  return inputs;
}

void spawn_launcher_download(LauncherState& state) {
  LauncherUpdateState& update = state.launcher_update;
  // One check at a time, and a staged launcher is kept. After UpToDate or Failed a new check may
  // start.
  if (update.checking() || update.staged()) return;
  auto inputs = launcher_update_inputs(state);
  if (!inputs) {
    // When no check can run, the page needs to know only if the update is required.
    if (update.required) update.unavailable = true;
    return;
  }
  // Set before the thread starts, so a second call finds the check under way.
  update.phase = launcher_update::Checking{};
  update.unavailable = false;
  // The thread gets its own share of the proxy and its own inputs; it never touches LauncherState,
  // which belongs to the loop thread.
  std::shared_ptr<EventProxy> proxy = state.ports.proxy;
  const bool started =
      state.ports.threads->run_detached([proxy, inputs = std::move(*inputs)]() mutable {
        launcher_download_thread(std::move(inputs), [&proxy](LauncherDownloadResult result) {
          auto outcome = std::make_shared<const LauncherUpdateOutcome>(
              LauncherUpdateOutcome{std::move(result)});
          return proxy->post(user_events::LauncherUpdate{std::move(outcome)});
        });
      });
  // The phase is already Checking and no outcome would ever arrive to end it.
  if (!started) zav_launcher::fatal_error("cannot start the launcher update thread");
}

void handle_launcher_update(LauncherState& state, const LauncherUpdateOutcome& outcome) {
  LauncherUpdateState& update = state.launcher_update;
  if (std::holds_alternative<LauncherUpToDate>(outcome.value)) {
    // Nothing newer on the channel while an update is required means the requirement cannot be met
    // now.
    update.unavailable = update.required;
    update.phase = launcher_update::UpToDate{};
  } else if (const auto* error = std::get_if<std::string>(&outcome.value)) {
    update.phase = launcher_update::Failed{*error};
  } else {
    const auto& staged = std::get<StagedLauncher>(outcome.value);
    // Notifies when the window is visible but not in front, and only for the first staging. The
    // phase must therefore still hold its old value here; it is replaced below.
    if (!state.window.hidden && !state.ports.window->is_foreground() && !update.staged()) {
      const bool restarts_now =
          deadline_open(state) && state.prefs.background_updates && idle_for_restart(state);
      if (!restarts_now) {
        notify_through_hook(state, "Launcher update ready",
                            "Tarvenholt Launcher " + staged.version +
                                " is ready. Choose Restart to update launcher.");
      }
    }
    update.phase = launcher_update::Staged{staged};
  }
  emit_snapshot(state);
  // Comes after the phase is stored, since restart_when_idle acts only on a staged launcher.
  restart_when_idle(state);
}

void restart_when_idle(LauncherState& state) {
  if (!state.launcher_update.staged() || state.run.current) return;
  if (!state.prefs.background_updates) return;
  // With a deadline at 120 s, a launcher staged at 119 s replaces a visible window, and one staged
  // at 120 s waits for the player's choice.
  if (!state.window.hidden && !deadline_open(state)) return;
  if (!idle_for_restart(state)) return;
  relaunch_launcher(state, state.window.hidden);
}

// Does not look at the background update preference or the deadline, so the page's own restart
// request works with both against it. Without a staged launcher it does nothing.
void relaunch_launcher(LauncherState& state, bool hidden) {
  if (state.run.current)
    return send_snapshot(state,
                         "Wait for the current operation to finish, then restart the launcher.");
  const auto* staged = std::get_if<launcher_update::Staged>(&state.launcher_update.phase);
  if (!staged) return;
  // The marker is written before the spawn, so the successor cannot start ahead of it. It holds
  // the staged launcher's number in decimal.
  const std::filesystem::path marker = resume_marker_path(state.exe_path);
  if (state.launcher_update.required)
    write_resume_marker(marker, std::to_string(staged->launcher.seq));
  zav_launcher_platform::ChildCommand command;
  command.executable = state.exe_path;
  if (hidden) command.arguments.push_back("--tray");
  // These entries come first, so a variable of the same name from lock_handover_env replaces the
  // empty one.
  command.environment["ZAV_LAUNCHER_TRAY"] = std::nullopt;
  command.environment["ZAV_LAUNCHER_LOCK"] = std::nullopt;
  if (state.instance_lock) {
    command.inherited_descriptor = state.instance_lock->native_handle();
    for (auto& [name, value] : lock_handover_env(command.inherited_descriptor)) {
      command.environment[name] = std::move(value);
    }
  }
  auto started = state.ports.processes->spawn_launcher(command);
  // On failure the marker goes, while the lock and the staged phase stay, so the restart can be
  // tried again.
  if (!started) {
    (void)zav_launcher_platform::remove_entry(marker);
    return send_snapshot(state, "restart the launcher: " + started.error());
  }
  // The successor's inherited descriptor keeps the lock alive.
  state.instance_lock.reset();
  // staged points into this very variant. The launcher is copied into the new value before the old
  // one is destroyed; the pointer must not be used after this line.
  state.launcher_update.phase = launcher_update::Restarting{staged->launcher};
  state.window.exit_requested = true;
}

void install_close_and_restart_hooks(LauncherHooks& hooks) {
  hooks.restart_when_idle = restart_when_idle;
  hooks.spawn_launcher_download = spawn_launcher_download;
}

}  // namespace zav_launcher_ui
