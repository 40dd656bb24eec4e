/*
 * Turns what a worker process prints, and how it ends, into launcher state, page events and
 * follow-up runs. Output lines fill in the current run while it is active, and finish_worker then
 * takes that run out of the state, weighs its result against the process outcome and tells the
 * page. The end of one run can start the next: a status run leads to an update or install when
 * play was asked for, an update leads to play, and other endings usually go back to a status run.
 * Run ids tie each line and each ending to its run, so late ones change nothing.
 */
#include "zav-launcher-ui/runs/run_results.h"

#include <cstdio>

#include "zav-launcher-ui/runs/folder_checks.h"
#include "zav-launcher-ui/runs/worker_start.h"
#include "zav-launcher-ui/state/page_events.h"
#include "zav-launcher-ui/state/progress_indicators.h"
#include "zav-launcher-ui/state/snapshot.h"
#include "zav-launcher-ui/worker/worker_line.h"
#include "zav-launcher/core/result_object.h"

namespace zav_launcher_ui {

namespace {

using nlohmann::json;

// Yields nothing for a non-object, a missing key or a value that is not a string, so callers can
// fall back with value_or. A result with "release": 7 therefore counts as having no release text.
std::optional<std::string> text_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string failure_message(const json& result) {
  return text_member(result, "message").value_or("launcher operation failed");
}

bool game_runs_under_root(LauncherState& state) {
  if (!state.root) return false;
  return state.ports.processes->running_under(std::filesystem::path(*state.root) / "versions");
}

// A run without a usable result is reported as class "worker", whatever its action. With a result,
// failed status runs and the four expected classes below stay unreported.
void report_failure(LauncherState& state, Action action, const user_events::WorkerOutcome& outcome,
                    const std::expected<SettledRun, std::string>& settled) {
  if (state.reporting.reporter == nullptr || !state.hooks.report_launcher_error) return;
  const std::string name(action_name(action));
  if (!settled) {
    // A worker that died of an internal fatal error reported itself.
    const auto* code = std::get_if<std::uint32_t>(&outcome);
    if (code != nullptr && *code == 101) return;
    state.hooks.report_launcher_error(
        state, {"operation", settled.error(), {{"action", name}, {"class", "worker"}}});
    return;
  }
  if (settled->exit_code == 0 || action == Action::Status) return;
  const std::optional<std::string> error_class = text_member(settled->result, "class");
  // A missing class equals none of these texts, so such a failure is reported, as "unknown".
  if (error_class == "usage" || error_class == "locked" || error_class == "network" ||
      error_class == "low-disk") {
    return;
  }
  state.hooks.report_launcher_error(
      state, {"operation",
              failure_message(settled->result),
              {{"action", name}, {"class", error_class.value_or("unknown")}}});
}

}  // namespace

Action play_run(const LauncherState& state) {
  // Without a recorded status, or with an installation still known, the answer is Update; install
  // needs the explicit "not-installed" outcome.
  const bool nothing_installed = state.run.last_status && !state.run.installation &&
                                 text_member(*state.run.last_status, "outcome") == "not-installed";
  return nothing_installed ? Action::Install : Action::Update;
}

void send_snapshot(LauncherState& state, std::optional<std::string> error) {
  state.error = std::move(error);
  emit_snapshot(state);
}

void reject_action(LauncherState& state, Action action, const std::string& message) {
  send_snapshot(state, message);
  if (action == Action::Status) return;
  emit_page_event(state, result_event(action, 1, {{"message", message}}, std::nullopt));
}

void reject_save_settings(LauncherState& state, const std::string& message) {
  reject_action(state, Action::SaveSettings, message);
}

void refresh_status(LauncherState& state) {
  if (state.root && !state.run.current) return start_worker(state, Action::Status);
  emit_snapshot(state);
}

void handle_worker_line(LauncherState& state, std::uint64_t run, std::string_view line) {
  if (!state.run.current || state.run.current->id != run) return;
  ParsedWorkerLine parsed = parse_worker_line(line);
  if (auto* error = std::get_if<worker_lines::LineError>(&parsed)) {
    state.run.current->output_error = std::move(error->message);
  } else if (auto* result = std::get_if<worker_lines::ResultObject>(&parsed)) {
    // A later result line replaces an earlier one, so the last one printed counts.
    state.run.current->result = std::move(result->object);
  } else if (auto* progress = std::get_if<worker_lines::ProgressRecord>(&parsed)) {
    json& record = progress->record;
    const Action action = state.run.current->action;
    if (action == Action::Install || action == Action::Update) {
      // Rewrites the record to whole-release figures before the percentage is taken. With 10 bytes
      // already in place, a resumed 60 of 110 becomes 70 of 120, which gives 58 percent.
      show_whole_transfer(state.run.transfer_figures, record);
      // A record that gives no percentage, such as bytes=0/0, leaves the last one standing.
      if (auto percent = progress_percent(record)) state.run.progress_percent = percent;
    }
    emit_page_event(state, page_event("progress", record));
  }
}

void store_worker_output_error(LauncherState& state, std::uint64_t run, std::string message) {
  if (state.run.current && state.run.current->id == run)
    state.run.current->output_error = std::move(message);
}

bool finish_worker(LauncherState& state, std::uint64_t run_id,
                   const user_events::WorkerOutcome& outcome) {
  if (!state.run.current || state.run.current->id != run_id) return false;
  // The run is moved out and the slot emptied before anything else, because refresh_status starts
  // a worker only when no run is current, and the checks further down read a filled slot as a
  // newly started run.
  WorkerRun run = std::move(*state.run.current);
  state.run.current.reset();
  state.run.progress_percent.reset();
  // Read and cleared in one step, so a chained run does not inherit the background mark.
  const bool background = std::exchange(state.run.background, false);
  bool play_after = false;
  bool play_requested = false;
  // An update or a status run takes the play request with it; a run of another action leaves it
  // set.
  if (run.action == Action::Update) play_after = std::exchange(state.run.play_after_update, false);
  if (run.action == Action::Status)
    play_requested = std::exchange(state.run.play_after_update, false);
  const std::string name(action_name(run.action));

  // Handled before the result is examined, so the exit code of a paused worker is neither reported
  // nor shown as a failure.
  if (run.paused) {
    state.run.paused_action = run.action;
    state.error.reset();
    emit_page_event(state, page_event("paused", {{"action", name}}));
    if (state.window.quit_when_done) {
      emit_snapshot(state);
    } else {
      refresh_status(state);
    }
    publish_report_context(state, false);
    return state.window.quit_when_done;
  }

  const auto settled = missing_worker_result(run.action, outcome, run.result, run.output_error);
  report_failure(state, run.action, outcome, settled);

  const bool succeeded = settled && settled->exit_code == 0;
  // A background update that fails stays off the page unless play is waiting for it. With exit
  // code 4 and no play request, just the line on standard error tells of it.
  const bool visible = !background || play_after || succeeded;
  // Exit code 8 is not logged here, since it leads to the launcher download below.
  if (!visible && !(settled && settled->exit_code == 8)) {
    const std::string what = settled ? "exit code " + std::to_string(settled->exit_code) + " " +
                                           zav_launcher::compact_json(settled->result)
                                     : settled.error();
    std::fprintf(stderr, "background update failed: %s\n", what.c_str());
  }

  if (background && succeeded && !play_after &&
      text_member(settled->result, "outcome") == "activated") {
    const bool in_front = !state.window.hidden && state.ports.window != nullptr &&
                          state.ports.window->is_foreground();
    if (!in_front && state.hooks.notify) {
      const std::string release = text_member(settled->result, "release").value_or("The update");
      state.hooks.notify(state, "Tarvenholt is up to date",
                         release + " is installed and ready to play.");
    }
  }

  if (settled) {
    const std::int32_t code = settled->exit_code;
    if (code == 8 && (run.action == Action::Install || run.action == Action::Update)) {
      state.launcher_update.required = true;
      if (state.hooks.spawn_launcher_download) state.hooks.spawn_launcher_download(state);
    }
    if (run.action == Action::Status) {
      // The old status is taken out first, so a failed run leaves none recorded, while the folder
      // check still receives what was on show.
      std::optional<json> shown = std::exchange(state.run.last_status, std::nullopt);
      if (code == 0) {
        state.run.last_status = settled->result;
      } else {
        state.error = failure_message(settled->result);
      }
      // Found again from the folder at every status run, so a rescan or a
      // restart shows what still stands in its way, and nothing the player
      // has since cleared.
      check_saved_folder(state, code == 0 && text_member(settled->result, "outcome") == "ok",
                         code == 0 ? std::nullopt : state.error, shown);
    } else if (visible) {
      if (code != 0) state.error = failure_message(settled->result);
      // The event has to carry the message too: a status run started below clears state.error as
      // it starts.
      emit_page_event(state, result_event(run.action, code, settled->result, play_after));
    }
  } else if (run.action == Action::Status) {
    check_saved_folder(state, false, settled.error(),
                       std::exchange(state.run.last_status, std::nullopt));
    if (visible) state.error = settled.error();
  } else if (visible) {
    state.error = settled.error();
    emit_page_event(state, result_event(run.action, 1, {{"message", settled.error()}}, play_after));
  }

  if (run.action == Action::Status && play_requested && !state.window.quit_when_done) {
    if (!game_runs_under_root(state)) {
      const Action next = play_run(state);
      // Set before the start so that the update, when it ends, goes on to play. An install does
      // not carry the request.
      state.run.play_after_update = next == Action::Update;
      start_worker(state, next);
      // A filled slot means the next run has started and will do its own closing steps. If the
      // start failed, the request is dropped and this run is closed normally.
      if (state.run.current) return false;
      state.run.play_after_update = false;
    }
  } else if (run.action == Action::Update && play_after && succeeded &&
             !state.window.quit_when_done) {
    // Looked up again here because the game may have been started while the update ran; a second
    // one is then not launched.
    state.run.game_running = game_runs_under_root(state);
    if (!state.run.game_running) {
      start_worker(state, Action::Play);
      if (state.run.current) return false;
    }
  } else if (run.action == Action::Play) {
    state.run.game_running = game_runs_under_root(state);
  }

  // A status run ends with a plain snapshot, since refresh_status would start another status run
  // after each one without end.
  if (run.action == Action::Status || state.window.quit_when_done) {
    emit_snapshot(state);
  } else {
    refresh_status(state);
  }
  // refresh_status may just have filled the slot, so the hook waits until no run is active.
  if (!state.run.current && state.hooks.restart_when_idle) state.hooks.restart_when_idle(state);
  publish_report_context(state, true);
  return state.window.quit_when_done;
}

}  // namespace zav_launcher_ui
