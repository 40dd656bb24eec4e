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

#include "zav-launcher-platform/single_instance.h"
#include "zav-launcher-ui/bridge/message.h"
#include "zav-launcher-ui/config/config_seam.h"
#include "zav-launcher-ui/config/install_folder.h"
#include "zav-launcher-ui/desktop/ports.h"
#include "zav-launcher-ui/identity/build_identity.h"
#include "zav-launcher-ui/state/prefs_record.h"
#include "zav-launcher-ui/state/progress_indicators.h"
#include "zav-launcher-ui/state/transfer_figures.h"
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
  // The build to confirm as healthy once the page is ready.
  std::optional<std::uint64_t> healthy_marker_seq;
  // What the start-up swap did, told to the page once it is ready.
  std::optional<nlohmann::json> notice;
  // Until then a staged build may restart the launcher with its window shown.
  std::optional<std::chrono::steady_clock::time_point> restart_deadline;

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

// Steps that other modules of the launcher own, set by the start-up, so that
// a test or a later module can put its own in. A step left empty does nothing.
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
  // Works out what stands in a folder's way. It lists the folder, which may
  // hold any number of files, so it runs on a thread of its own.
  std::function<FolderVerdict(const std::string& folder,
                              const std::optional<DistributionInfo>& distribution, FolderUse use)>
      check_folder;
};

// An installation whose status run failed: what its state document records
// and the failure, which names its own remedy.
struct InstallationFault {
  nlohmann::json recorded;
  std::string error;
};

// A folder the player asked to save, kept until its check answers.
struct PendingSave {
  std::uint64_t check = 0;
  std::string root;
};

// The worker's operations and the game they lead to.
struct RunRecord {
  std::optional<WorkerRun> current;
  std::uint64_t counter = 0;
  std::optional<nlohmann::json> last_status;
  // What install, or the reset it offers, refuses in the saved folder as the
  // last status run found it: no retry there mends it.
  std::optional<std::string> folder_refusal;
  // The folder checks started so far; each answer names its number.
  std::uint64_t folder_checks = 0;
  // The check of the saved folder whose answer becomes folder_refusal.
  std::optional<std::uint64_t> folder_check;
  std::optional<PendingSave> pending_save;
  // The last status run's failure text, and once the check found the state
  // document loading, the installation it failed on.
  std::optional<std::string> status_error;
  std::optional<InstallationFault> installation;
  std::optional<Action> paused_action;
  std::optional<std::uint64_t> progress_percent;
  // Kept from a paused install or update into its resume.
  TransferFigures transfer_figures;
  bool play_after_update = false;
  // The status run begun at start-up beside the window, while no other run
  // has begun since: the page's ready is answered with its snapshot instead
  // of a new run.
  bool status_for_page = false;
  // The current update was started by the launcher, not by the player.
  bool background = false;
  bool game_running = false;
  // The worker supervisor's poll interval.
  std::chrono::milliseconds poll_interval{150};
};

// The window, the notification area and how the launcher closes.
struct WindowFlags {
  bool hidden = false;
  // Quit was chosen in the notification area: close rather than hide.
  bool tray_quit = false;
  // Close once the current operation ends.
  bool quit_when_done = false;
  bool exit_requested = false;
  bool notification_identity_ready = false;
  // What the taskbar and the tray icon show now.
  ShownProgress shown_progress;
};

// Crash reporting: the player's consent and the reporter with its context.
struct ReportingRecord {
  std::optional<std::filesystem::path> consent_path;
  bool enabled = false;
  // None without a reporter.
  std::shared_ptr<const zav_launcher::CrashReporter> reporter;
  std::shared_ptr<zav_launcher::ReportContext> context;
  // Wakes the crash-report thread; empty while none runs.
  zav_launcher::ReportWaker waker;
};

// The website's news feed as last fetched.
struct FeedRecord {
  std::shared_ptr<const NewsFeed> last;
  bool in_flight = false;
  // The last fetch failed; the page shows `last` as the last known feed.
  bool last_known = false;
};

// The application state owned by the event loop; touched on the loop thread only.
struct LauncherState {
  LauncherPorts ports;
  ConfigRules* config = nullptr;
  LauncherHooks hooks;

  // This executable's build sequence (the self-update and the markers compare it).
  std::uint64_t build_seq = kBuildSeq;
  std::filesystem::path exe_path;
  std::filesystem::path settings_path;
  std::optional<DistributionInfo> distribution;
  std::optional<std::string> distribution_error;
  std::optional<std::string> root;
  std::optional<std::string> default_root;
  std::shared_ptr<SharedRoot> shared_root = std::make_shared<SharedRoot>();
  // Dropping it closes this process's descriptor only: a restarted launcher
  // that inherited the lock keeps it.
  std::optional<zav_launcher_platform::InstanceLock> instance_lock;
  std::optional<std::filesystem::path> prefs_path;
  Prefs prefs;
  bool autostart = false;
  // The error the page shows until the next action clears it.
  std::optional<std::string> error;
  std::uint64_t tick_count = 0;

  RunRecord run;
  WindowFlags window;
  ReportingRecord reporting;
  FeedRecord feed;
  LauncherUpdateState launcher_update;
};

// Hands the crash-report thread the launcher's situation through its hook;
// `wake` also asks it for a pass.
inline void publish_report_context(LauncherState& state, bool wake) {
  if (state.hooks.publish_report_context) state.hooks.publish_report_context(state, wake);
}

}  // namespace zav_launcher_ui
