/*
 * Turns a validated page message into a worker run, a launcher hook, or a settings or link action
 * handled elsewhere. Worker runs share one slot, state.run.current. While it is filled, run_action
 * rejects newcomers, except a Play that can wait behind an unpaused update or status run. Callers
 * learn whether start_worker began a run by looking at that slot, and then take back flags they
 * set beforehand. The ready message also uses up what the last start left behind: a health marker,
 * a notice and a resume marker.
 */
#include "zav-launcher-ui/actions/action_dispatch.h"

#include <system_error>
#include <utility>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher-ui/actions/close_and_restart.h"
#include "zav-launcher-ui/actions/settings_actions.h"
#include "zav-launcher-ui/runs/run_results.h"
#include "zav-launcher-ui/runs/worker_start.h"
#include "zav-launcher-ui/state/page_events.h"
#include "zav-launcher-ui/state/snapshot.h"
#include "zav-launcher-ui/worker/worker_line.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/fsx/fault_point.h"
#include "zav-portable/text.h"
#include "zav-release/utf8.h"

namespace zav_launcher_ui {

namespace {

// Bits 0, 11, 12, 13, 14 and 17: ready, refresh_feed, open_story,
// restart_launcher, check_launcher_update, open_privacy.
constexpr std::uint32_t kKeepsDeadline = 0x27801;

// A marker exactly 600 seconds old already counts as too old.
constexpr auto kResumeMaxAge = std::chrono::seconds(600);
constexpr std::size_t kResumeMarkerMaxBytes = 4096;

// Hooks are optional, and calling an empty std::function would throw.
void call(LauncherState& state, const std::function<void(LauncherState&)>& hook) {
  if (hook) hook(state);
}

std::optional<std::string> read_small_text(const std::filesystem::path& path) {
  auto text = zav_launcher::read_file_capped(path, kResumeMarkerMaxBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The marker number and the notice are moved out of the state before use, so a repeated ready
// message, as after a page reload, does not handle them twice. The page then gets one of three
// things: a resumed update, a snapshot of the start-up status run, or a new status run. The feed
// and launcher download hooks follow in each case.
void ready_sequence(LauncherState& state) {
  if (auto seq = std::exchange(state.launcher_update.healthy_marker_seq, std::nullopt)) {
    zav_launcher::fault_point("su-ui-confirm");
    if (state.hooks.write_healthy_marker)
      (void)state.hooks.write_healthy_marker(state.exe_path, *seq);
  }
  if (auto notice = std::exchange(state.launcher_update.notice, std::nullopt)) {
    // The desktop notification is for a hidden window; the page event below is sent either way.
    if (state.window.hidden && state.hooks.notify) {
      const auto kind = notice->find("kind");
      std::string body;
      // A missing kind, or one other than "updated", is reported as a failed update. The type
      // checks matter because reading a non-string as a string would throw.
      if (kind != notice->end() && kind->is_string() && *kind == "updated") {
        const auto version = notice->find("version");
        const std::string text =
            version != notice->end() && version->is_string() ? version->get<std::string>() : "";
        body = "Tarvenholt Launcher " + text + " is installed.";
      } else {
        body = "A launcher update could not be installed; your launcher keeps working.";
      }
      state.hooks.notify(state, "Tarvenholt Launcher", body);
    }
    emit_page_event(state, page_event("launcher_notice", *notice));
  }
  // Called before looking at the current run because it also deletes the marker. A marker met
  // during a run is thus used up and cannot start an update later.
  const bool resume = take_resume_marker(state);
  if (resume && !state.run.current) {
    state.run.background = state.window.hidden;
    start_worker(state, Action::Update);
    // No run began, so the background flag must not carry over to a later one.
    if (!state.run.current) state.run.background = false;
  } else if (std::exchange(state.run.status_for_page, false)) {
    // The start-up's status run, under way or answered, is this refresh.
    emit_snapshot(state);
  } else {
    refresh_status(state);
  }
  call(state, state.hooks.start_feed_refresh);
  call(state, state.hooks.spawn_launcher_download);
}

void play(LauncherState& state) {
  if (state.root) {
    // Asked afresh on each Play, so a stale flag cannot block the start after the game has ended.
    state.run.game_running =
        state.ports.processes->running_under(std::filesystem::path(*state.root) / "versions");
    if (state.run.game_running) return emit_snapshot(state);
  } else {
    state.run.game_running = false;
  }
  // Play always brings the installation up to date first; the end of the
  // update run starts play.
  state.run.play_after_update = true;
  start_worker(state, Action::Update);
  call(state, state.hooks.spawn_launcher_download);
  // If no worker started, the wish to play is withdrawn; otherwise the end of some later update
  // would launch the game unasked.
  if (!state.run.current) state.run.play_after_update = false;
}

// A new action that changes installed files has to be added here, or it would run underneath a
// running game.
bool changes_installed_files(Action action) {
  return action == Action::Install || action == Action::Update || action == Action::Repair ||
         action == Action::Rollback;
}

// The checks run in order: a busy slot, then Play turned into Update or Install, then a missing
// distribution, then a running game. A Play that became Install therefore passes the same checks
// as a direct Install.
void run_action(LauncherState& state, Action action,
                InstallMode install_mode = InstallMode::Plain) {
  if (state.run.current) {
    const Action running = state.run.current->action;
    // The end of the current run can pick up the queued play. A paused run is left out, so Play is
    // rejected there.
    if (action == Action::Play && (running == Action::Update || running == Action::Status) &&
        !state.run.current->paused) {
      state.run.play_after_update = true;
      return emit_snapshot(state);
    }
    return reject_action(state, action, "an operation is already running");
  }
  if (action == Action::Play) {
    // With nothing installed Play installs, as the page's main button does.
    if (play_run(state) == Action::Update) return play(state);
    action = Action::Install;
  }
  if (action == Action::Install && !state.distribution) {
    return reject_action(state, action, "this launcher has no packaged distribution configuration");
  }
  if (changes_installed_files(action) && game_is_running(state)) {
    // Nothing is installed or activated under the running game; the page
    // shows that it runs, as it does for Play.
    state.run.game_running = true;
    return emit_snapshot(state);
  }
  start_worker(state, action, install_mode);
}

}  // namespace

bool clears_restart_deadline(Action action) {
  // The mask is indexed by the enum's numeric value, so reordering Action silently changes the
  // result. For restart_launcher, 0x27801 shifted right by 13 is 0x13, whose low bit is 1: the
  // deadline stays.
  return ((kKeepsDeadline >> static_cast<unsigned>(action)) & 1u) == 0;
}

std::filesystem::path resume_marker_path(const std::filesystem::path& exe_path) {
  std::filesystem::path marker = exe_path;
  // += appends to the file name, whereas /= would add a folder level: /opt/launcher becomes
  // /opt/launcher.resume-update.
  marker += ".resume-update";
  return marker;
}

std::optional<std::uint64_t> parse_marker_number(std::string_view text) {
  return zav_portable::parse_decimal(zav_portable::trim(text, " \t\n\r\f\v"));
}

// The marker is read before it is deleted, and an old, unreadable or malformed one leaves resume
// false.
bool take_resume_marker(LauncherState& state) {
  const std::filesystem::path marker = resume_marker_path(state.exe_path);
  bool resume = false;
  if (auto info =
          zav_launcher_platform::entry_status(marker, zav_launcher_platform::LinkPolicy::kFollow)) {
    const auto modified = info->modified;
    const auto now = state.ports.clock->now();
    // A time in the future is no proof of a recent restart.
    const bool young = modified <= now && now - modified < kResumeMaxAge;
    if (young) {
      const auto text = read_small_text(marker);
      if (text && zav_release::is_valid_utf8(*text)) {
        const auto number = parse_marker_number(*text);
        // With build_seq 42, a marker of 41 or 42 resumes and one of 43 does not.
        resume = number && *number <= state.build_seq;
      }
    }
  }
  (void)zav_launcher_platform::remove_entry(marker);
  return resume;
}

void handle_action(LauncherState& state, const Message& message) {
  const Action action = message.action;
  // Done before the dispatch, so the deadline ends even when the action is then rejected.
  if (clears_restart_deadline(action)) state.launcher_update.restart_deadline.reset();
  // Without a default branch the compiler can warn when a new action is not handled.
  switch (action) {
    case Action::Ready:
      return ready_sequence(state);
    case Action::Install:
      return run_action(state, action,
                        message.reset == true ? InstallMode::Reset : InstallMode::Plain);
    case Action::Update:
    case Action::Repair:
    case Action::Rollback:
    case Action::Play:
    case Action::Status:
      return run_action(state, action);
    case Action::RefreshFeed:
      return call(state, state.hooks.start_feed_refresh);
    case Action::CheckLauncherUpdate:
      call(state, state.hooks.spawn_launcher_download);
      return emit_snapshot(state);
    case Action::Pause:
      return pause_operation(state);
    case Action::Settings:
    case Action::BrowseFolder:
    case Action::SaveSettings:
    case Action::OpenStory:
    case Action::RestartLauncher:
    case Action::SavePrefs:
    case Action::CrashReports:
    case Action::OpenPrivacy:
      return handle_settings_and_link_action(state, message);
  }
}

}  // namespace zav_launcher_ui
