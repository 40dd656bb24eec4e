#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "zav-launcher-platform/unique_fd.h"
#include "zav-launcher-ui/bridge/message.h"
#include "zav-launcher-ui/config/config_seam.h"
#include "zav-launcher-ui/identity/build_identity.h"
#include "zav-launcher-ui/launcher/ports.h"
#include "zav-launcher-ui/launcher/prefs_record.h"
#include "zav-launcher-ui/launcher/progress_indicators.h"
#include "zav-launcher-ui/launcher/transfer_figures.h"
#include "zav-launcher/report/report_pass.h"
#include "zav-launcher/selfupdate/launcher_update.h"

namespace zav_launcher_ui {

// Records that belong to other modules; the state only holds them.
struct NewsFeed;

// The started worker process behind the worker-process lock: the supervisor
// takes it for each poll, a pause to end the process.
struct SharedChild {
  std::mutex lock;
  std::unique_ptr<WorkerChild> process;
};

// The one active worker run.
struct WorkerRun {
  std::optional<nlohmann::json> result;
  std::optional<std::string> output_error;
  std::shared_ptr<SharedChild> child;
  std::uint64_t id = 0;
  bool paused = false;
  Action action = Action::Status;
};

// The saved root, shared with the game-watch thread.
struct SharedRoot {
  std::mutex lock;
  std::optional<std::string> root;
};

using StagedLauncher = zav_launcher::StagedLauncher;

// Where the launcher's own update stands: one check at a time, which ends up
// to date, failed or with a staged build; a restart keeps the staged build.
namespace launcher_update {
struct Idle {};
struct Checking {};
struct UpToDate {};
struct Failed {
  std::string error;
};
struct Staged {
  StagedLauncher launcher;
};
struct Restarting {
  StagedLauncher launcher;
};
}  // namespace launcher_update

struct LauncherUpdateState {
  std::variant<launcher_update::Idle, launcher_update::Checking, launcher_update::UpToDate,
               launcher_update::Failed, launcher_update::Staged, launcher_update::Restarting>
      phase;
  // The worker said the game needs a newer launcher.
  bool required = false;
  // Required, but this build cannot fetch one.
  bool unavailable = false;

  bool checking() const { return std::holds_alternative<launcher_update::Checking>(phase); }
  bool up_to_date() const { return std::holds_alternative<launcher_update::UpToDate>(phase); }
  bool restarting() const { return std::holds_alternative<launcher_update::Restarting>(phase); }
  const std::string* error() const {
    const auto* failed = std::get_if<launcher_update::Failed>(&phase);
    return failed ? &failed->error : nullptr;
  }
  // The staged build, kept while restarting into it.
  const StagedLauncher* staged() const {
    if (const auto* staged = std::get_if<launcher_update::Staged>(&phase)) return &staged->launcher;
    if (const auto* restarting = std::get_if<launcher_update::Restarting>(&phase)) {
      return &restarting->launcher;
    }
    return nullptr;
  }
};

// What report_launcher_error is given for a failed operation.
struct LauncherErrorReport {
  std::string kind;  // "operation"
  std::string message;
  std::map<std::string, std::string> tags;  // "action", "class"
};

struct LauncherState;

// Steps that other modules of the launcher own, replaceable so that a test or
// a later module can put its own in. default_hooks gives the launcher's steps.
struct LauncherHooks {
  std::function<void(LauncherState&)> spawn_launcher_download;
  std::function<void(LauncherState&)> start_feed_refresh;
  // Restarts into a staged launcher update when the idle conditions hold.
  std::function<void(LauncherState&)> restart_when_idle;
  std::function<void(LauncherState&, bool wake)> publish_report_context;
  std::function<void(LauncherState&, const std::string& title, const std::string& body)> notify;
  // Called only when a crash reporter exists.
  std::function<void(LauncherState&, const LauncherErrorReport&)> report_launcher_error;
  std::function<std::expected<void, std::string>(const std::filesystem::path& exe_path,
                                                 std::uint64_t seq)>
      write_healthy_marker;
  // Builds the notification-area icon and puts it into the ports; the
  // failure's text when there is no notification area.
  std::function<std::expected<void, std::string>(LauncherState&)> build_tray;
};

LauncherHooks default_hooks();

// The application state owned by the event loop; touched on the loop thread only.
struct LauncherState {
  LauncherPorts ports;
  ConfigRules* config = nullptr;
  LauncherHooks hooks = default_hooks();

  // This executable's build sequence (the self-update and the markers compare it).
  std::uint64_t build_seq = kBuildSeq;
  std::filesystem::path exe_path;
  std::filesystem::path settings_path;
  std::optional<DistributionInfo> distribution;
  std::optional<std::string> distribution_error;
  std::optional<std::string> root;
  std::optional<std::string> default_root;
  std::shared_ptr<SharedRoot> shared_root = std::make_shared<SharedRoot>();
  std::optional<zav_launcher_platform::UniqueFd> instance_lock;
  std::optional<std::uint64_t> healthy_marker_seq;
  std::optional<nlohmann::json> notice;
  std::optional<std::chrono::steady_clock::time_point> restart_deadline;
  std::optional<std::filesystem::path> prefs_path;
  Prefs prefs;
  bool autostart = false;
  std::optional<std::filesystem::path> consent_path;
  bool crash_reports = false;
  // None without a reporter.
  std::shared_ptr<const zav_launcher::CrashReporter> crash_reporter;
  std::shared_ptr<zav_launcher::ReportContext> report_context;
  // Wakes the crash-report thread; empty while none runs.
  zav_launcher::ReportWaker report_waker;

  std::optional<WorkerRun> run;
  std::uint64_t run_counter = 0;
  std::optional<std::string> error;
  std::optional<nlohmann::json> last_status;
  std::optional<Action> paused_action;
  std::optional<std::uint64_t> progress_percent;
  ShownProgress shown_progress;
  // Kept from a paused install or update into its resume.
  TransferFigures transfer_figures;

  LauncherUpdateState launcher_update;

  std::shared_ptr<const NewsFeed> last_feed;
  bool feed_in_flight = false;
  bool feed_last_known = false;

  bool play_after_update = false;
  bool background_run = false;
  bool quit_when_done = false;
  bool notification_identity_ready = false;
  bool game_running = false;
  bool window_hidden = false;
  bool tray_quit = false;
  std::uint64_t tick_count = 0;
  bool exit_requested = false;

  // The worker supervisor's poll interval.
  std::chrono::milliseconds worker_poll_interval{150};
};

}  // namespace zav_launcher_ui
