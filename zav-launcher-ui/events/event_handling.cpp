/*
 * Runs one loop event from its dispatch to the follow-up steps. handle_event answers the toolkit's
 * events itself and passes a UserEvent on to user_event, whose handlers change the shared
 * LauncherState or call the action, run and feed modules. A true result from finish_worker, or
 * window.exit_requested found set afterwards, ends the loop. The indicators are refreshed last, so
 * they show the state the handler left. install_window_hooks puts the local notification, marker
 * and report steps into LauncherHooks.
 */
#include "zav-launcher-ui/events/event_handling.h"

#include <cstdio>
#include <type_traits>

#include "zav-launcher-ui/actions/action_dispatch.h"
#include "zav-launcher-ui/actions/close_and_restart.h"
#include "zav-launcher-ui/actions/feed_glue.h"
#include "zav-launcher-ui/actions/settings_actions.h"
#include "zav-launcher-ui/bridge/message.h"
#include "zav-launcher-ui/desktop/notifications.h"
#include "zav-launcher-ui/desktop/tray_menu.h"
#include "zav-launcher-ui/runs/run_results.h"
#include "zav-launcher-ui/state/page_events.h"
#include "zav-launcher-ui/state/snapshot.h"
#include "zav-launcher-ui/timers/minute_tick.h"
#include "zav-launcher/report/event.h"
#include "zav-launcher/selfupdate/update_paths.h"

namespace zav_launcher_ui {

namespace {

// Merges the lambdas into one visitor for std::visit. A new variant alternative without a lambda
// here fails to compile instead of being dropped at run time.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// The build_tray hook must run before the tray pointer is tested, since building the tray is what
// sets it. A failed build is printed and the start goes on without a tray.
void loop_started(LauncherState& state) {
  if (state.hooks.build_tray) {
    if (auto built = state.hooks.build_tray(state); !built) {
      std::fprintf(stderr, "tray icon: %s\n", built.error().c_str());
    }
  }
  // Without a tray nothing else could bring a hidden window back.
  if (state.ports.tray == nullptr && state.window.hidden) show_window(state);
}

void page_message(LauncherState& state, const std::string& text) {
  auto message = parse_message(text);
  // An invalid message never reaches handle_action; its error goes back to the page in a snapshot.
  if (!message) return send_snapshot(state, message.error());
  handle_action(state, *message);
}

void game_running(LauncherState& state, bool running) {
  // A repeated value is dropped, so the reports true, true, false give two snapshots and not
  // three.
  if (running == state.run.game_running) return;
  state.run.game_running = running;
  emit_snapshot(state);
  // Asked for on the change from running to stopped, after the new value is stored, so the hook
  // already sees the game as stopped.
  if (!running && state.hooks.restart_when_idle) state.hooks.restart_when_idle(state);
}

void tray_menu(LauncherState& state, const std::string& id) {
  switch (tray_command(id)) {
    case TrayCommand::kOpen:
      show_window(state);
      break;
    case TrayCommand::kPlay:
      show_window(state);
      handle_action(state, Message{Action::Play, {}, {}, {}, {}, {}});
      break;
    case TrayCommand::kQuit:
      // The flag is set before the call, so it is in place while request_close runs.
      state.window.tray_quit = true;
      request_close(state);
      break;
    case TrayCommand::kCheck:
      // The launcher's own download and the game's background update are both started, and the one
      // snapshot after them covers both.
      if (state.hooks.spawn_launcher_download) state.hooks.spawn_launcher_download(state);
      start_background_update(state);
      emit_snapshot(state);
      break;
    case TrayCommand::kIgnore:
      break;
  }
}

// True when the loop must end.
bool user_event(LauncherState& state, UserEvent&& event) {
  // The event is visited as an lvalue and the handlers take non-const references, which lets one
  // of them move its text out. Only WorkerDone passes on a result of its own; the others use the
  // comma operator or a plain return to give false.
  return std::visit(
      Overloaded{
          [&](user_events::Ipc& e) { return page_message(state, e.text), false; },
          [&](user_events::WorkerLine& e) {
            return handle_worker_line(state, e.run, e.line), false;
          },
          [&](user_events::WorkerOutputError& e) {
            return store_worker_output_error(state, e.run, std::move(e.message)), false;
          },
          [&](user_events::WorkerDone& e) { return finish_worker(state, e.run, e.outcome); },
          [&](user_events::Feed& e) {
            // A null outcome is ignored, because the pointer is dereferenced to make the call.
            if (e.outcome) apply_feed_result(state, *e.outcome);
            return false;
          },
          [&](user_events::Tick&) { return handle_tick(state), false; },
          [&](user_events::GameRunning& e) { return game_running(state, e.running), false; },
          [&](user_events::StoryOpenFailed& e) {
            emit_page_event(state, page_event("story_open_error", {{"message", e.message}}));
            return false;
          },
          [&](user_events::LauncherUpdate& e) {
            if (e.outcome) handle_launcher_update(state, *e.outcome);
            return false;
          },
          [&](user_events::Show&) { return show_window(state), false; },
          [&](user_events::Menu& e) { return tray_menu(state, e.id), false; },
          [&](user_events::FolderChecked& e) { return folder_checked(state, e), false; },
      },
      event);
}

// Gives no release when there is no status yet, when it is not an object, or when "active" is
// absent or not a string. With {"active": 7} the string test matters, as get<std::string>() would
// throw.
std::optional<std::string> last_active_release(const LauncherState& state) {
  if (!state.run.last_status || !state.run.last_status->is_object()) return std::nullopt;
  const auto active = state.run.last_status->find("active");
  if (active == state.run.last_status->end() || !active->is_string()) return std::nullopt;
  return active->get<std::string>();
}

void report_operation_error(LauncherState& state, const LauncherErrorReport& report) {
  // Without a reporter the error is dropped here.
  if (state.reporting.reporter == nullptr) return;
  zav_launcher::TagPairs pairs(report.tags.begin(), report.tags.end());
  zav_launcher::report_launcher_error(*state.reporting.reporter, report.kind, report.message,
                                      pairs);
}

std::expected<void, std::string> write_ready_marker(const std::filesystem::path& exe_path,
                                                    std::uint64_t seq) {
  auto written =
      zav_launcher::write_healthy_marker(zav_launcher::launcher_update_paths(exe_path), seq);
  if (!written) return std::unexpected(written.error().display());
  return {};
}

// The root, the active release and whether a run is active, written where the
// crash-report thread reads them.
void write_report_context(LauncherState& state, bool wake) {
  // The lock covers all three fields, so a reader holding the same mutex never sees the root of
  // one state beside the release of another. A missing root is reset explicitly, or the previous
  // one would stay.
  if (state.reporting.context) {
    std::lock_guard lock(state.reporting.context->mutex);
    if (state.root) {
      state.reporting.context->root = std::filesystem::path(*state.root);
    } else {
      state.reporting.context->root.reset();
    }
    state.reporting.context->active_release = last_active_release(state);
    state.reporting.context->operation_running = state.run.current.has_value();
  }
  // Done after the lock is released, so the woken thread does not have to wait for this one to
  // leave the mutex.
  if (wake && state.reporting.waker) state.reporting.waker.wake();
}

}  // namespace

bool handle_event(LauncherState& state, LoopEvent&& event) {
  bool end =
      std::visit(Overloaded{
                     [&](loop_events::Started&) { return loop_started(state), false; },
                     [&](loop_events::CloseRequested&) { return request_close(state), false; },
                     [&](UserEvent& e) { return user_event(state, std::move(e)); },
                 },
                 event);
  // Lets a handler that returned false still end the loop, as the tray's Quit does through
  // request_close.
  if (state.window.exit_requested) end = true;
  update_progress_indicators(state);
  return end;
}

void update_progress_indicators(LauncherState& state) {
  // Compares what was last shown with the current percentage, and also weighs whether the window
  // is hidden and a tray exists. No result means there is nothing to redraw.
  const auto update = plan_indicator_update(state.window.shown_progress, state.run.progress_percent,
                                            state.window.hidden, state.ports.tray != nullptr);
  if (!update) return;
  if (update->taskbar && state.ports.taskbar != nullptr) {
    // A failure here costs one line on stderr; the tooltip below is still updated.
    if (auto set = state.ports.taskbar->set_progress(update->percent); !set) {
      std::fputs("taskbar progress unavailable\n", stderr);
    }
  }
  // The pointer is not tested here, so the plan must ask for a tooltip only when it was told that
  // there is a tray.
  if (update->tooltip) state.ports.tray->set_tooltip(tray_tooltip(update->percent));
}

void install_window_hooks(LauncherHooks& hooks) {
  // The ready flag lives in the window state and is handed to each call, so a registered identity
  // is remembered from one notification to the next.
  hooks.notify = [](LauncherState& state, const std::string& title, const std::string& body) {
    notify(state.ports.notifications, state.prefs.notifications, state.settings_path.parent_path(),
           state.window.notification_identity_ready, title, body);
  };
  hooks.publish_report_context = write_report_context;
  hooks.report_launcher_error = report_operation_error;
  hooks.write_healthy_marker = write_ready_marker;
}

}  // namespace zav_launcher_ui
