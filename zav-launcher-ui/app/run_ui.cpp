#include "zav-launcher-ui/app/run_ui.h"

#include <gdk/gdk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "zav-launcher-platform/fail_fast.h"
#include "zav-launcher-platform/own_executable.h"
#include "zav-launcher-platform/pipe.h"
#include "zav-launcher-platform/process_probe.h"
#include "zav-launcher-platform/show_socket.h"
#include "zav-launcher-platform/single_instance.h"
#include "zav-launcher-ui/app/desktop_ports.h"
#include "zav-launcher-ui/bridge/content_security_policy.h"
#include "zav-launcher-ui/bridge/embedded_assets.h"
#include "zav-launcher-ui/bridge/page_origin.h"
#include "zav-launcher-ui/config/config_rules.h"
#include "zav-launcher-ui/config/distribution.h"
#include "zav-launcher-ui/config/install_folder.h"
#include "zav-launcher-ui/config/prefs.h"
#include "zav-launcher-ui/config/settings_file.h"
#include "zav-launcher-ui/launcher/autostart.h"
#include "zav-launcher-ui/launcher/event_handling.h"
#include "zav-launcher-ui/launcher/launcher_icon.h"
#include "zav-launcher-ui/launcher/launcher_notice.h"
#include "zav-launcher-ui/launcher/system_ports.h"
#include "zav-launcher-ui/launcher/timer_threads.h"
#include "zav-launcher-ui/launcher/ui_start.h"
#include "zav-launcher-ui/main/data_folder.h"
#include "zav-launcher-ui/shell/show_listener.h"
#include "zav-launcher/report/consent.h"
#include "zav-launcher/report/crash_reporter.h"
#include "zav-launcher/selfupdate/startup_swap.h"
#include "zav-launcher/selfupdate/update_paths.h"

namespace zav_launcher_ui {

namespace {

namespace fs = std::filesystem;
namespace platform = zav_launcher_platform;

constexpr const char* kTitle = "Tarvenholt Launcher";
constexpr const char* kAlreadyStarting = "Tarvenholt Launcher is already starting. It will open in a moment.";
constexpr auto kRestartWindow = std::chrono::seconds(120);

// The instance lock and the way to the launcher that holds it.
struct InstancePaths {
  fs::path lock;
  fs::path show_socket;
};

InstancePaths instance_paths(const fs::path& data_folder) {
  return {platform::instance_lock_path(data_folder),
          platform::show_socket_path(platform::instance_folder(data_folder))};
}

enum class LockResult { kHeld, kOtherRuns, kUnavailable };

LockResult create_lock(const InstancePaths& paths, std::optional<platform::InstanceLock>& lock) {
  auto acquired = platform::acquire_single_instance(paths.lock);
  if (!acquired) return LockResult::kUnavailable;
  if (!*acquired) return LockResult::kOtherRuns;
  lock = std::move(**acquired);
  return LockResult::kHeld;
}

std::optional<std::span<const unsigned char>> page_file(std::string_view file) {
  const auto asset = find_embedded_asset("/" + std::string(file));
  if (!asset) return std::nullopt;
  return asset->bytes;
}

// Everything the running window owns. It lives until the process leaves
// through _exit, so no thread ever races its destruction.
struct RunningWindow {
  LauncherState state;
  std::unique_ptr<LauncherLoop> loop;
  std::unique_ptr<LauncherWindow> window;
  std::unique_ptr<WebViewPage> page;
  std::unique_ptr<DesktopWindow> window_port;
  std::unique_ptr<DesktopTray> tray;
  DesktopTaskbar taskbar;
  std::unique_ptr<DesktopNotifications> notifications;
  std::unique_ptr<DesktopAutostart> autostart;
  PosixProcessPort processes{[](const fs::path& folder) { return platform::process_running_under(folder); }};
  StdThreadPort threads;
  SystemClock clock;
  LauncherConfigRules config;
  platform::ShowListener show_socket;
  std::unique_ptr<ShowListener> show_watch;
};

// Leaves the process without running static destructors: the timer, worker
// and report threads sleep on, and must never see the statics go.
[[noreturn]] void leave(RunningWindow* running, int code) {
  if (running) {
    running->tray.reset();
    running->show_watch.reset();
    running->show_socket = platform::ShowListener();
    running->window.reset();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  platform::exit_at_once(code);
}

}  // namespace

void show_start_error(const std::string& text) { (void)show_message_box(kTitle, text, true); }

std::expected<void, std::string> run_ui(std::span<const std::string> arguments, std::uint64_t build_seq) {
  return run_ui_with(arguments, build_seq, {});
}

std::expected<void, std::string> run_ui_with(std::span<const std::string> arguments, std::uint64_t build_seq,
                                             const UiAttachment& attachment) {
  // The hand-over values are read and taken out of the environment before
  // any thread starts, so no later child inherits them.
  const std::optional<std::string> lock_value = platform::take_environment_variable(platform::kLockHandoverVariable);
  const std::optional<std::string> tray_value = platform::take_environment_variable(platform::kTrayHandoverVariable);

  auto exe = platform::own_executable_path();
  if (!exe) return std::unexpected("launcher executable: " + exe.error().message());
  const fs::path exe_path = *exe;

  const std::vector<std::string> args(arguments.begin(), arguments.end());
  const bool tray_mode = tray_start(args, tray_value ? tray_value->c_str() : nullptr);
  if (auto checked = check_ui_args(args); !checked) return std::unexpected(checked.error());

  std::optional<Distribution> distribution;
  std::optional<std::string> distribution_error;
  {
    const fs::path file = distribution_path(exe_path);
    auto loaded = load_distribution(file);
    if (loaded) {
      distribution = std::move(*loaded);
    } else {
      std::error_code ec;
      const bool exists = fs::symlink_status(file, ec).type() != fs::file_type::not_found;
      distribution_error = distribution_error_text(exists, loaded.error());
    }
  }

  auto settings_file = settings_path();
  if (!settings_file) return std::unexpected(settings_file.error());
  const fs::path data_folder = launcher_data_folder(*settings_file);
  std::optional<std::string> root;
  std::optional<std::string> settings_error;
  if (auto loaded = load_settings(*settings_file)) {
    root = std::move(*loaded);
  } else {
    settings_error = loaded.error();
  }

  // Crash reporting: the consent, and a reporter when the website gives an
  // ingest address.
  const std::optional<fs::path> consent_file = zav_launcher::consent_path(*settings_file);
  bool crash_reports = false;
  std::shared_ptr<const zav_launcher::CrashReporter> reporter;
  auto report_context = std::make_shared<zav_launcher::ReportContext>();
  if (consent_file) {
    crash_reports = zav_launcher::load_or_create_consent(*consent_file).enabled;
    const auto spool = zav_launcher::spool_dir_path(*settings_file);
    if (distribution && distribution->website_url && spool) {
      if (auto ingest = zav_launcher::ingest_url(*distribution->website_url, std::nullopt)) {
        auto made = zav_launcher::new_crash_reporter(*consent_file, *spool, std::move(*ingest),
                                                     distribution->channel, launcher_release());
        made.context = report_context;
        reporter = std::make_shared<const zav_launcher::CrashReporter>(std::move(made));
      }
    }
  }

  // One launcher per user: adopt the predecessor's lock, else take it.
  const InstancePaths instance = instance_paths(data_folder);
  std::optional<platform::InstanceLock> lock;
  LockResult lock_result = LockResult::kUnavailable;
  if (lock_value) {
    if (auto adopted = platform::adopt_inherited_handle(*lock_value, instance.lock)) {
      lock = std::move(*adopted);
      lock_result = LockResult::kHeld;
    }
  }
  if (!lock) lock_result = create_lock(instance, lock);
  if (lock_result == LockResult::kOtherRuns) {
    if (tray_mode) return {};
    if (!platform::activate_existing_instance(instance.show_socket)) {
      (void)show_message_box(kTitle, kAlreadyStarting, false);
    }
    return {};
  }

  // Finish or undo a launcher swap before anything else is shown.
  zav_launcher::StartupUpdateOutcome startup;
  if (lock && distribution) {
    const fs::path store = zav_launcher::launcher_store_path(
        data_folder, zav_launcher::launcher_channel_name(distribution->channel));
    zav_launcher::EnvironmentPairs handover = lock_handover_env(lock->native_handle());
    if (tray_mode) handover.emplace_back(platform::kTrayHandoverVariable, "1");
    startup = zav_launcher::apply_pending_launcher_update(zav_launcher::launcher_update_paths(exe_path), build_seq,
                                                          store, handover, [&lock] { lock.reset(); });
    if (startup.exit) return {};
    if (!lock) {
      const LockResult again = create_lock(instance, lock);
      if (again == LockResult::kOtherRuns) {
        (void)platform::activate_existing_instance(instance.show_socket);
        return {};
      }
    }
  }

  std::optional<std::string> default_root;
  if (distribution) {
    default_root = suggest_install_folder();
    if (!settings_error && !root && lock && default_root) {
      if (save_settings(*settings_file, default_root)) root = default_root;
    }
  }

  if (!init_toolkit()) return std::unexpected(std::string(kNoDisplayText));

  auto* running = new RunningWindow();  // lives until the process ends
  LauncherState& state = running->state;
  running->loop = std::make_unique<LauncherLoop>(
      [&state](LoopEvent&& event) { return handle_event(state, std::move(event)); });
  const LauncherLoop::Proxy loop_proxy = running->loop->proxy();
  (void)loop_proxy.post(loop_events::Started{});  // the loop's first event
  auto proxy_for = [&loop_proxy] { return std::make_shared<LoopProxy>(loop_proxy); };

  const std::optional<std::string> origin = distribution ? website_origin(*distribution) : std::nullopt;
  WindowOptions options;
  options.hidden = tray_mode;
  options.web_data_folder = data_folder / "WebView2";
  options.policy = build_content_security_policy(origin);
  options.assets = page_file;
  options.start_uri = std::string(kStartPage);
  options.icon = launcher_icon();
  WindowCallbacks callbacks;
  callbacks.close_requested = [proxy = loop_proxy] { (void)proxy.post(loop_events::CloseRequested{}); };
  callbacks.ipc = [proxy = loop_proxy](std::string url, std::string text) {
    if (is_page_origin(url)) (void)proxy.post(UserEvent(user_events::Ipc{std::move(text)}));
  };
  callbacks.allow_navigation = [](std::string_view url) { return is_page_origin(url); };
  auto window = LauncherWindow::create(std::move(options), std::move(callbacks));
  if (!window) {
    if (window.error().web_view) {
      return std::unexpected("WebView2 startup: " + window.error().text +
                             ". Install the Microsoft Edge WebView2 Runtime and retry");
    }
    return std::unexpected("launcher window: " + window.error().text);
  }
  running->window = std::move(*window);

  running->page = std::make_unique<WebViewPage>(*running->window);
  running->window_port = std::make_unique<DesktopWindow>(*running->window, *running->loop);
  running->notifications = std::make_unique<DesktopNotifications>(proxy_for());
  running->autostart = std::make_unique<DesktopAutostart>(exe_path);

  state.ports.page = running->page.get();
  state.ports.window = running->window_port.get();
  state.ports.taskbar = &running->taskbar;
  state.ports.notifications = running->notifications.get();
  state.ports.autostart = running->autostart.get();
  state.ports.processes = &running->processes;
  state.ports.threads = &running->threads;
  state.ports.clock = &running->clock;
  state.ports.proxy = proxy_for();
  state.config = &running->config;
  state.hooks.build_tray = [running, data_folder, proxy_for](LauncherState& s) -> std::expected<void, std::string> {
    auto tray = build_desktop_tray(data_folder, proxy_for());
    if (!tray) return std::unexpected(tray.error());
    running->tray = std::move(*tray);
    s.ports.tray = running->tray.get();
    return {};
  };

  state.build_seq = build_seq;
  state.exe_path = exe_path;
  state.window_hidden = tray_mode;
  state.distribution = std::move(distribution);
  state.distribution_error = std::move(distribution_error);
  state.settings_path = *settings_file;
  state.root = root;
  state.error = settings_error;
  state.default_root = default_root;
  state.consent_path = consent_file;
  state.crash_reports = crash_reports;
  state.crash_reporter = reporter;
  state.report_context = report_context;
  if (lock) state.instance_lock.emplace(std::move(*lock).into_fd());
  state.healthy_marker_seq = startup.confirm_seq;
  if (startup.notice) {
    state.notice = build_launcher_notice(*startup.notice);
  } else {
    state.restart_deadline = running->clock.steady_now() + kRestartWindow;
  }
  publish_report_context(state, false);
  if (reporter) state.report_waker = zav_launcher::spawn_report_worker(*reporter, report_context);

  // A second launcher asks this one to come forward through the show socket.
  if (state.instance_lock) {
    if (auto listening = platform::ShowListener::listen(instance.show_socket)) {
      running->show_socket = std::move(*listening);
      if (auto watched = platform::duplicate(running->show_socket.native_handle())) {
        running->show_watch = ShowListener::watch(
            watched->get(), [proxy = loop_proxy] { (void)proxy.post(UserEvent(user_events::Show{})); });
        if (running->show_watch) watched->release();
      }
    }
  }

  state.prefs_path = prefs_path(*settings_file);
  if (state.prefs_path) state.prefs = load_prefs(*state.prefs_path);
  state.autostart = autostart_enabled(exe_path);
  {
    std::lock_guard guard(state.shared_root->lock);
    state.shared_root->root = state.root;
  }
  std::thread(tick_thread, proxy_for(), std::chrono::milliseconds(std::chrono::seconds(60))).detach();
  std::thread(game_watch_thread, proxy_for(), state.shared_root,
              [](const fs::path& folder) { return platform::process_running_under(folder); },
              std::chrono::milliseconds(std::chrono::seconds(2)))
      .detach();

  if (attachment.attach) {
    attachment.attach(state, *running->window, *running->page, [running] { return running->tray.get(); },
                      [proxy = loop_proxy] { (void)proxy.post(loop_events::CloseRequested{}); });
  }

  running->loop->run();
  leave(running, 0);
}

}  // namespace zav_launcher_ui
