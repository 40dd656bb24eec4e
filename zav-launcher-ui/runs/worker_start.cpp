/*
 * Turns an action into a command line for the launcher's own executable, spawns it and hands the
 * child and its output pipe to a supervisor thread. start_worker first goes through a chain of
 * checks; a failed one ends in reject_action before a run id is used or a current run is recorded.
 * Once the child and its pipe are there, it numbers the run, starts the supervisor, updates the
 * state and then tells the page. From there the supervisor reports back through the proxy, with
 * the run id in its events.
 */
#include "zav-launcher-ui/runs/worker_start.h"

#include "zav-launcher-ui/runs/run_results.h"
#include "zav-launcher-ui/runs/worker_reader.h"
#include "zav-launcher-ui/state/installation_check.h"
#include "zav-launcher-ui/state/snapshot.h"
#include "zav-launcher/core/fatal_error.h"

namespace zav_launcher_ui {

namespace {

std::string join_with_space(const std::vector<std::string>& items) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += items[i];
  }
  return joined;
}

void report_start_failure(LauncherState& state, Action action, const std::string& text) {
  // Does nothing unless both a reporter and the hook are set, so a start failure can be handled
  // without them.
  if (state.reporting.reporter == nullptr || !state.hooks.report_launcher_error) return;
  state.hooks.report_launcher_error(
      state,
      {"operation", text, {{"action", std::string(action_name(action))}, {"class", "unknown"}}});
}

}  // namespace

zav_launcher_platform::ChildCommand worker_command(const std::filesystem::path& program,
                                                   std::vector<std::string> arguments) {
  zav_launcher_platform::ChildCommand command;
  command.executable = program;
  command.arguments = std::move(arguments);
  // An entry with no value removes the variable from the child's environment, so a worker does not
  // take the launcher's hand-over values for its own.
  for (const char* name : kHandOverVariables) command.environment[name] = std::nullopt;
  command.own_session = false;  // a worker stays in the launcher's session
  // A worker ends with the launcher that started it, so no hidden worker
  // holds the installation's lock against the next launcher. The signal
  // follows the starting thread: workers are started on the loop thread,
  // which lives as long as the process.
  command.end_with_parent = true;
  return command;
}

// For an install, inputs.distribution must not be null, as it is dereferenced unchecked; the other
// actions ignore it and the key path.
std::vector<std::string> worker_arguments(Action action, const WorkerArgumentInputs& inputs) {
  std::vector<std::string> args = {"--worker", std::string(action_name(action)), "--root",
                                   inputs.root};
  // Zero means no limit, and the flag is then left out. The actions that transfer data call this
  // at the place where their list needs it.
  const auto speed_limit = [&] {
    if (inputs.max_kibps != 0) {
      args.push_back("--max-kbps");
      args.push_back(std::to_string(inputs.max_kibps));
    }
  };
  switch (action) {
    case Action::Install:
      args.insert(
          args.end(),
          {"--base-url", inputs.distribution->base_url, "--channel", inputs.distribution->channel,
           "--public-key", inputs.key_path.string(), "--client-args",
           join_with_space(inputs.distribution->client_args), "--progress-mb", "1"});
      if (inputs.install_mode == InstallMode::Reset) args.push_back("--reset");
      speed_limit();
      break;
    case Action::Update:
      args.insert(args.end(), {"--progress-mb", "1"});
      speed_limit();
      break;
    case Action::Repair:
      speed_limit();
      args.push_back("--full");
      break;
    case Action::Status:
      args.push_back("--json");
      break;
    // Rollback and play need nothing beyond the root.
    default:
      break;
  }
  return args;
}

void start_worker(LauncherState& state, Action action, InstallMode install_mode) {
  if (!state.root) return reject_action(state, action, "choose an installation folder in Settings");
  // Without a config the folder rule is skipped here, but an install is still refused further
  // down, since the config writes its key file.
  if (state.config != nullptr) {
    if (auto folder = state.config->validate_install_folder(*state.root); !folder) {
      return reject_action(state, action, folder.error());
    }
  }
  // Install and status may run on a folder that holds no installation; the other actions are
  // refused there with the check's text.
  if (action != Action::Install && action != Action::Status) {
    if (auto refusal = check_existing_installation(state)) {
      return reject_action(state, action, *refusal);
    }
  }

  WorkerArgumentInputs inputs{*state.root, nullptr, {}, state.prefs.max_kibps};
  if (action == Action::Install) {
    if (!state.distribution) return reject_action(state, action, "distribution is not configured");
    // A bare file name such as "launcher-ui.json" has an empty parent, which leaves no folder for
    // the key file.
    const std::filesystem::path data_folder = state.settings_path.parent_path();
    if (data_folder.empty()) return reject_action(state, action, "settings file has no directory");
    if (state.config == nullptr)
      return reject_action(state, action, "distribution is not configured");
    auto key_path = state.config->write_distribution_pub(data_folder, *state.distribution);
    if (!key_path) return reject_action(state, action, key_path.error());
    // Points into the state instead of copying; it is used only until worker_arguments has copied
    // the strings, before this function returns.
    inputs.distribution = &*state.distribution;
    inputs.key_path = *key_path;
    inputs.install_mode = install_mode;
  }
  // The path resolved once at start-up: after a launcher swap the running
  // image's own link names a file that is gone.
  if (state.exe_path.empty()) {
    return reject_action(state, action, "launcher executable: path is unknown");
  }

  auto spawned = state.ports.processes->spawn_worker(
      worker_command(state.exe_path, worker_arguments(action, inputs)));
  if (!spawned) {
    // One text serves both the report and the page, for example "start rollback: " and the
    // system's error.
    const std::string text = "start " + std::string(action_name(action)) + ": " + spawned.error();
    report_start_failure(state, action, text);
    return reject_action(state, action, text);
  }
  // The child is running by now, but without its output it could not be followed, so it is killed
  // before the refusal.
  if (!spawned->output.valid()) {
    (void)spawned->child->kill();
    return reject_action(state, action, "worker stdout unavailable");
  }

  // Going past the maximum would wrap to 0 and give out old ids again, mixing up the events of
  // different runs.
  if (state.run.counter == UINT64_MAX) zav_launcher::fatal_error("worker run counter overflow");
  const std::uint64_t id = ++state.run.counter;
  // Shared by the supervisor and the current run; the supervisor takes its lock to look for the
  // exit.
  auto child = std::make_shared<SharedChild>();
  child->process = std::move(spawned->child);
  // The job gets the pipe and its own copies of the rest, so the supervisor thread never reads the
  // launcher state.
  const bool started = state.ports.threads->run_detached(
      [proxy = state.ports.proxy, child, pipe = std::move(spawned->output), id,
       poll = state.run.poll_interval]() mutable {
        worker_supervisor_thread(proxy, child, std::move(pipe), id, poll);
      });
  // The worker is already running, and without a supervisor nobody would drain its pipe or post
  // its end.
  if (!started) zav_launcher::fatal_error("cannot start the worker supervisor thread");

  state.run.current = WorkerRun{std::nullopt, std::nullopt, std::move(child), id, false, action};
  state.run.status_for_page = false;
  state.error.reset();
  // Has to come before paused_action is cleared below, because that field tells a resume from a
  // new start.
  if (action == Action::Install || action == Action::Update) {
    // A resume goes on from the figures its pause left; anything else starts over.
    if (!state.run.paused_action) state.run.transfer_figures = {};
    state.run.transfer_figures.planned = false;
  }
  // A status run keeps the record of a paused install or update.
  if (action != Action::Status) state.run.paused_action.reset();
  // Both calls come after the state is updated, so the snapshot shows the new run as busy and the
  // old error gone.
  publish_report_context(state, false);
  emit_snapshot(state);
}

}  // namespace zav_launcher_ui
