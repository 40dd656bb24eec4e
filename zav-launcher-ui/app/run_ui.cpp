/*
 * Brings up the launcher window and runs its event loop. run_ui_with fills a StartUp record in
 * steps (distribution, settings, crash consent, instance lock, pending launcher swap, default
 * folder) and only then makes the heap-held RunningWindow, whose LauncherState the loop's handler
 * works on. The lock must come before the swap, which may pass it to a successor, and the loop
 * before the window, because callbacks, ports and background threads reach the state by posting
 * through the loop's proxy. An early end returns to the caller; once the status run is under way
 * or the loop has run, the process ends in leave() instead.
 */
#include "zav-launcher-ui/app/run_ui.h"

#include <gdk/gdk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "zav-launcher-platform/fail_fast.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher-platform/own_executable.h"
#include "zav-launcher-platform/pipe.h"
#include "zav-launcher-platform/process_probe.h"
#include "zav-launcher-platform/show_socket.h"
#include "zav-launcher-platform/single_instance.h"
#include "zav-launcher-ui/actions/action_dispatch.h"
#include "zav-launcher-ui/app/desktop_ports.h"
#include "zav-launcher-ui/bridge/content_security_policy.h"
#include "zav-launcher-ui/bridge/embedded_assets.h"
#include "zav-launcher-ui/bridge/page_origin.h"
#include "zav-launcher-ui/config/config_rules.h"
#include "zav-launcher-ui/config/distribution.h"
#include "zav-launcher-ui/config/install_folder.h"
#include "zav-launcher-ui/config/prefs.h"
#include "zav-launcher-ui/config/settings_file.h"
#include "zav-launcher-ui/desktop/autostart.h"
#include "zav-launcher-ui/desktop/launcher_icon.h"
#include "zav-launcher-ui/desktop/system_ports.h"
#include "zav-launcher-ui/desktop/ui_start.h"
#include "zav-launcher-ui/events/event_handling.h"
#include "zav-launcher-ui/events/launcher_hooks.h"
#include "zav-launcher-ui/main/data_folder.h"
#include "zav-launcher-ui/runs/worker_start.h"
#include "zav-launcher-ui/selfupdate/launcher_notice.h"
#include "zav-launcher-ui/selfupdate/successor_launcher.h"
#include "zav-launcher-ui/shell/show_listener.h"
#include "zav-launcher-ui/timers/timer_threads.h"
#include "zav-launcher/report/consent.h"
#include "zav-launcher/report/crash_reporter.h"
#include "zav-launcher/selfupdate/startup_swap.h"
#include "zav-launcher/selfupdate/update_paths.h"
#include "zav-portable/system_error_text.h"

namespace zav_launcher_ui {

namespace {

namespace fs = std::filesystem;
namespace platform = zav_launcher_platform;

constexpr const char* kTitle = "Tarvenholt Launcher";
constexpr const char* kAlreadyStarting =
    "Tarvenholt Launcher is already starting. It will open in a moment.";
// fill_state adds this to the current steady time, and only when start-up brought no notice: a
// state filled at second 10 gets a restart_deadline at second 130.
constexpr auto kRestartWindow = std::chrono::seconds(120);

// The instance lock and the way to the launcher that holds it.
struct InstancePaths {
  fs::path lock;
  fs::path show_socket;
};

// Both paths derive from the data folder alone, so starts that share a data folder compute the
// same lock and the same socket and can find each other.
InstancePaths instance_paths(const fs::path& data_folder) {
  return {platform::instance_lock_path(data_folder),
          platform::show_socket_path(platform::instance_folder(data_folder))};
}

// kUnavailable means the attempt itself failed, which says nothing about another launcher;
// start-up then goes on without a lock, and the steps that need one skip themselves.
enum class LockResult { kHeld, kOtherRuns, kUnavailable };

// Unpacks a two-level answer: an outer error is kUnavailable, an empty inner value is kOtherRuns,
// and a lock inside is kHeld. The caller's lock is written only in the last case.
LockResult create_lock(const InstancePaths& paths, std::optional<platform::InstanceLock>& lock) {
  auto acquired = platform::acquire_single_instance(paths.lock);
  if (!acquired) return LockResult::kUnavailable;
  if (!*acquired) return LockResult::kOtherRuns;
  lock = std::move(**acquired);
  return LockResult::kHeld;
}

// Adds the leading slash that the asset lookup expects, so "app.js" is looked up as "/app.js". The
// result is a view of the asset's bytes, not a copy; an unknown name gives nullopt.
std::optional<std::span<const unsigned char>> page_file(std::string_view file) {
  const auto asset = find_embedded_asset("/" + std::string(file));
  if (!asset) return std::nullopt;
  return asset->bytes;
}

// Everything the running window owns. It lives until the process leaves
// through _exit, so no thread ever races its destruction.
struct RunningWindow {
  // The loop's handler keeps a reference to this member, so the struct must stay at one address
  // from the moment the loop is made.
  LauncherState state;
  std::unique_ptr<LauncherLoop> loop;
  // page and window_port are built over *window, so it has to be set before connect_ports runs.
  std::unique_ptr<LauncherWindow> window;
  std::unique_ptr<WebViewPage> page;
  std::unique_ptr<DesktopWindow> window_port;
  std::unique_ptr<DesktopTray> tray;
  DesktopTaskbar taskbar;
  std::unique_ptr<DesktopNotifications> notifications;
  std::unique_ptr<DesktopAutostart> autostart;
  PosixProcessPort processes{
      [](const fs::path& folder) { return platform::process_running_under(folder); }};
  // The port that start_status_beside_window and connect_ports hand to the state. It points at the
  // member above unless the attachment supplies another, which must happen before the first worker
  // starts.
  ProcessPort* process_port = &processes;
  StdThreadPort threads;
  SystemClock clock;
  LauncherConfigRules config;
  platform::ShowListener show_socket;
  std::unique_ptr<ShowListener> show_watch;
};

// Leaves the process without running static destructors: the timer, worker
// and report threads sleep on, and must never see the statics go.
[[noreturn]] void leave(RunningWindow* running, int code) {
  // Nothing destroys RunningWindow itself, so whatever has to go before the process ends is
  // dropped by hand here.
  if (running) {
    running->tray.reset();
    // The watch goes before the socket, the reverse of listen_for_show, which opens the socket
    // first.
    running->show_watch.reset();
    // The member is a plain value, so assigning a default-made listener is what drops the
    // listening one.
    running->show_socket = platform::ShowListener();
    running->window.reset();
  }
  // An exit through _exit does not flush stdio, so text still buffered would be lost without these
  // two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  platform::exit_at_once(code);
}

// What start-up learns before the window opens.
struct StartUp {
  fs::path exe_path;
  bool tray_mode = false;
  // read_distribution sets either this or distribution_error, never both. fill_state later moves
  // both out, so nothing may read them after it.
  std::optional<Distribution> distribution;
  std::optional<std::string> distribution_error;
  fs::path settings_file;
  fs::path data_folder;
  // Empty together with a settings_error, the settings could not be read; empty without one, no
  // folder is known yet. choose_default_root relies on that difference.
  std::optional<std::string> root;
  std::optional<std::string> settings_error;
  std::optional<fs::path> consent_file;
  bool crash_reports = false;
  std::shared_ptr<const zav_launcher::CrashReporter> reporter;
  // Made up front because the reporter, the launcher state and the report worker share this one
  // object: what is published through the state is what the reporter sees.
  std::shared_ptr<zav_launcher::ReportContext> report_context =
      std::make_shared<zav_launcher::ReportContext>();
  InstancePaths instance;
  // Travels from the WindowClaim to here and on to LauncherState. It may be empty while start-up
  // still goes on.
  std::optional<platform::InstanceLock> lock;
  zav_launcher::StartupUpdateOutcome startup;
  std::optional<std::string> default_root;
};

// A failure is recorded rather than returned, so the window still opens and can show the reason.
void read_distribution(StartUp& start) {
  const fs::path file = distribution_path(start.exe_path);
  auto loaded = load_distribution(file);
  if (loaded) {
    start.distribution = std::move(*loaded);
  } else {
    auto status =
        zav_launcher_platform::entry_status(file, zav_launcher_platform::LinkPolicy::kDescribeLink);
    // Only a definite "no such file" counts as absent. A lookup refused for lack of permission,
    // for example, gives exists = true, so the message does not call the file missing.
    const bool exists = status || status.error() != std::errc::no_such_file_or_directory;
    start.distribution_error = distribution_error_text(exists, loaded.error());
  }
}

// Two failures are treated differently: without a settings path the start ends with an error,
// while a settings file that cannot be loaded is only noted in settings_error and the window still
// opens.
std::expected<void, std::string> read_settings(StartUp& start) {
  auto settings_file = settings_path();
  if (!settings_file) return std::unexpected(settings_file.error());
  start.settings_file = *settings_file;
  // Derived from the settings path, and itself the base of the instance lock, the show socket and
  // the web view's data, so it has to be known before those steps.
  start.data_folder = launcher_data_folder(start.settings_file);
  if (auto loaded = load_settings(start.settings_file)) {
    start.root = std::move(*loaded);
  } else {
    start.settings_error = loaded.error();
  }
  return {};
}

// Crash reporting: the consent, and a reporter when the website gives an
// ingest address.
void set_up_crash_reporting(StartUp& start) {
  start.consent_file = zav_launcher::consent_path(start.settings_file);
  // Without a place for the consent, crash_reports stays false and no reporter is made.
  if (!start.consent_file) return;
  // Consent is loaded, or created on a first start, even when the conditions below leave no
  // reporter, because the state carries the setting on its own.
  start.crash_reports = zav_launcher::load_or_create_consent(*start.consent_file).enabled;
  const auto spool = zav_launcher::spool_dir_path(start.settings_file);
  const auto& distribution = start.distribution;
  if (distribution && distribution->website_url && spool) {
    if (auto ingest = zav_launcher::ingest_url(*distribution->website_url, std::nullopt)) {
      auto made = zav_launcher::new_crash_reporter(*start.consent_file, *spool, std::move(*ingest),
                                                   distribution->channel, launcher_release());
      // Must be set before the next line: the reporter is shared as const from there on.
      made.context = start.report_context;
      start.reporter = std::make_shared<const zav_launcher::CrashReporter>(std::move(made));
    }
  }
}

// One launcher per user: the entry adopted the predecessor's lock or took it.
// False when another launcher runs (asked to come forward unless in the tray).
bool take_instance_lock(StartUp& start, WindowClaim& claim) {
  start.instance = instance_paths(start.data_folder);
  start.lock = std::move(claim.lock);
  // Having no lock is first taken as "could not be had"; only the claim's other_runs flag turns it
  // into "another launcher holds it".
  LockResult lock_result = start.lock ? LockResult::kHeld : LockResult::kUnavailable;
  if (claim.other_runs) lock_result = LockResult::kOtherRuns;
  if (lock_result == LockResult::kOtherRuns) {
    if (start.tray_mode) return false;
    // The message box appears only if the running launcher cannot be reached. That can happen
    // while it is still starting, since it opens its show socket late, after its window is made.
    if (!platform::activate_existing_instance(start.instance.show_socket)) {
      (void)show_message_box(kTitle, kAlreadyStarting, false);
    }
    return false;
  }
  // Also reached with kUnavailable: failing to get a lock does not keep the player from the
  // launcher.
  return true;
}

// Finish or undo a launcher swap before anything else is shown. False when
// this start ends here: handed over to the new launcher, or another runs.
bool finish_launcher_swap(StartUp& start, std::uint64_t build_seq) {
  // A swap needs the lock to hand over and the channel to find its store. Without either, start-up
  // simply goes on.
  if (!start.lock || !start.distribution) return true;
  const fs::path store = zav_launcher::launcher_store_path(
      start.data_folder, zav_launcher::launcher_channel_name(start.distribution->channel));
  // Built while the lock is still held, because it carries the lock's native handle for the
  // successor to adopt.
  zav_launcher::EnvironmentPairs handover = lock_handover_env(start.lock->native_handle());
  if (start.tray_mode) handover.emplace_back(platform::kTrayHandoverVariable, "1");
  auto& lock = start.lock;
  // The last argument lets the update code give up the lock at the moment it chooses. start.lock
  // may therefore be empty afterwards, even when this start continues.
  start.startup = zav_launcher::apply_pending_launcher_update(
      zav_launcher::launcher_update_paths(start.exe_path), build_seq, store, handover,
      [&lock] { lock.reset(); });
  if (start.startup.exit) return false;
  // The lock was given up but this launcher stays, so it is taken again. Another start may have
  // got it in between; that one is then brought forward and this start ends. If the lock is merely
  // unavailable, start-up goes on without it.
  if (!start.lock) {
    const LockResult again = create_lock(start.instance, start.lock);
    if (again == LockResult::kOtherRuns) {
      (void)platform::activate_existing_instance(start.instance.show_socket);
      return false;
    }
  }
  return true;
}

void choose_default_root(StartUp& start) {
  if (!start.distribution) return;
  start.default_root = suggest_install_folder();
  // Saved only when the settings were readable and named no folder, so a file that failed to load
  // is not overwritten, and only under the lock, so that two starts do not both write.
  if (!start.settings_error && !start.root && start.lock && start.default_root) {
    // root follows the file: if the save fails, root stays empty and the folder remains just a
    // suggestion in default_root.
    if (save_settings(start.settings_file, start.default_root)) start.root = start.default_root;
  }
}

// The installation's state needs no window: its status run starts before the
// window and the web view are made and runs beside them, and the page that
// reports ready is sent its snapshot. An update that a restart interrupted
// is resumed at ready instead, so no run may stand in its way.
void start_status_beside_window(RunningWindow* running, const StartUp& start,
                                const LauncherLoop::Proxy& loop_proxy) {
  if (!start.root) return;
  const auto marker = platform::entry_status(resume_marker_path(start.exe_path),
                                             platform::LinkPolicy::kDescribeLink);
  // Goes on only when the marker is certainly absent. A marker that exists and one that cannot be
  // examined both hold the early status run back.
  if (marker || marker.error() != std::errc::no_such_file_or_directory) return;
  // Sets only the fields this early run is given. connect_ports and fill_state set them again
  // later with the same values, along with the rest.
  LauncherState& state = running->state;
  state.exe_path = start.exe_path;
  state.settings_path = start.settings_file;
  state.root = start.root;
  state.config = &running->config;
  state.ports.processes = running->process_port;
  state.ports.threads = &running->threads;
  state.ports.clock = &running->clock;
  state.ports.proxy = std::make_shared<LoopProxy>(loop_proxy);
  start_worker(state, Action::Status);
  // start_worker may leave no current run, so the flag records whether one really began.
  // run_ui_with checks the same field if the window then fails to open.
  state.run.status_for_page = state.run.current.has_value();
}

std::expected<std::unique_ptr<LauncherWindow>, std::string> open_window(
    const StartUp& start, const LauncherLoop::Proxy& loop_proxy) {
  // Without a distribution there is no origin, and the page's policy then names no website.
  const std::optional<std::string> origin =
      start.distribution ? website_origin(*start.distribution) : std::nullopt;
  WindowOptions options;
  options.hidden = start.tray_mode;
  options.web_data_folder = start.data_folder / "WebView2";
  options.policy = build_content_security_policy(origin);
  options.assets = page_file;
  options.start_uri = std::string(kStartPage);
  options.icon = launcher_icon();
  WindowCallbacks callbacks;
  // The callbacks hold their own copy of the proxy and only post events, so the state is changed
  // by the loop's handler and not from inside a window callback.
  callbacks.close_requested = [proxy = loop_proxy] {
    (void)proxy.post(loop_events::CloseRequested{});
  };
  callbacks.ipc = [proxy = loop_proxy](std::string url, std::string text) {
    // Messages from any address other than the launcher's own page are dropped here, before they
    // become loop events.
    if (is_page_origin(url)) (void)proxy.post(UserEvent(user_events::Ipc{std::move(text)}));
  };
  callbacks.allow_navigation = [](std::string_view url) { return is_page_origin(url); };
  auto window = LauncherWindow::create(std::move(options), std::move(callbacks));
  if (!window) {
    // A web view failure gets advice on installing the runtime; other window failures would not be
    // helped by it and are reported plainly.
    if (window.error().web_view) {
      return std::unexpected("WebView2 startup: " + window.error().text +
                             ". Install the Microsoft Edge WebView2 Runtime and retry");
    }
    return std::unexpected("launcher window: " + window.error().text);
  }
  return std::move(*window);
}

void connect_ports(RunningWindow* running, const StartUp& start,
                   const LauncherLoop::Proxy& loop_proxy) {
  // Makes a separate LoopProxy for each port that needs one. It copies loop_proxy because the
  // build_tray hook keeps it after this function has returned.
  auto proxy_for = [loop_proxy] { return std::make_shared<LoopProxy>(loop_proxy); };
  LauncherState& state = running->state;
  running->page = std::make_unique<WebViewPage>(*running->window);
  running->window_port = std::make_unique<DesktopWindow>(*running->window, *running->loop);
  running->notifications = std::make_unique<DesktopNotifications>(proxy_for());
  // The desktop entries are written at every start, not at the first
  // notification: the window's class ties it to the entry that taskbar
  // progress names from the first install, and a session start shows the
  // launcher's icon. A failure here is retried by the first notification.
  if (running->notifications->register_identity(start.data_folder)) {
    state.window.notification_identity_ready = true;
  }
  // May be empty; the autostart calls below take it as an optional.
  const std::optional<fs::path> icon = running->notifications->icon();
  // Brings an autostart entry written earlier up to date with this executable, the window class
  // and the icon.
  refresh_autostart_entry(start.exe_path, icon);
  running->autostart = std::make_unique<DesktopAutostart>(start.exe_path, icon);

  state.ports.page = running->page.get();
  state.ports.window = running->window_port.get();
  state.ports.taskbar = &running->taskbar;
  state.ports.notifications = running->notifications.get();
  state.ports.autostart = running->autostart.get();
  state.ports.processes = running->process_port;
  state.ports.threads = &running->threads;
  state.ports.clock = &running->clock;
  state.ports.proxy = proxy_for();
  state.config = &running->config;
  // The defaults go in first; in the other order they would overwrite the build_tray hook set
  // next.
  state.hooks = default_hooks();
  // The tray is built when this hook is called, not here. RunningWindow owns it and the state gets
  // a bare pointer; on failure neither is touched and the caller gets the error text.
  state.hooks.build_tray = [running, data_folder = start.data_folder,
                            proxy_for](LauncherState& s) -> std::expected<void, std::string> {
    auto tray = build_desktop_tray(data_folder, proxy_for());
    if (!tray) return std::unexpected(tray.error());
    running->tray = std::move(*tray);
    s.ports.tray = running->tray.get();
    return {};
  };
}

void fill_state(RunningWindow* running, StartUp& start, std::uint64_t build_seq) {
  LauncherState& state = running->state;
  state.build_seq = build_seq;
  state.exe_path = start.exe_path;
  state.window.hidden = start.tray_mode;
  // Moved, not copied, so fill_state has to come after open_window, which still reads the
  // distribution for the page's policy.
  state.distribution = std::move(start.distribution);
  state.distribution_error = std::move(start.distribution_error);
  state.settings_path = start.settings_file;
  state.root = start.root;
  state.error = start.settings_error;
  state.default_root = start.default_root;
  state.reporting.consent_path = start.consent_file;
  state.reporting.enabled = start.crash_reports;
  state.reporting.reporter = start.reporter;
  state.reporting.context = start.report_context;
  // std::exchange leaves start.lock truly empty. A plain move would leave the optional engaged
  // around a moved-from lock.
  state.instance_lock = std::exchange(start.lock, std::nullopt);
  state.launcher_update.healthy_marker_seq = start.startup.confirm_seq;
  if (start.startup.notice) {
    state.launcher_update.notice = build_launcher_notice(*start.startup.notice);
  } else {
    state.launcher_update.restart_deadline = running->clock.steady_now() + kRestartWindow;
  }
  // Published before the report worker starts below, so the worker finds a filled context from its
  // first pass.
  publish_report_context(state, false);
  if (start.reporter) {
    state.reporting.waker =
        zav_launcher::spawn_report_worker(*start.reporter, start.report_context);
  }
}

// A second launcher asks this one to come forward through the show socket.
void listen_for_show(RunningWindow* running, const InstancePaths& instance,
                     const LauncherLoop::Proxy& loop_proxy, std::function<void()> requested) {
  // The socket belongs to the launcher holding the lock. Without the lock, listening could take
  // the address from the one that does.
  if (!running->state.instance_lock) return;
  auto listening = platform::ShowListener::listen(instance.show_socket);
  if (!listening) return;
  running->show_socket = std::move(*listening);
  // The watch gets a descriptor of its own, so it and show_socket can be dropped separately.
  if (auto watched = platform::duplicate(running->show_socket.native_handle())) {
    running->show_watch =
        ShowListener::watch(watched->get(), [proxy = loop_proxy, requested = std::move(requested)] {
          if (requested) requested();
          (void)proxy.post(UserEvent(user_events::Show{}));
        });
    // Ownership of the duplicate passes to the watch only if the watch was made; otherwise watched
    // still owns it and closes it on leaving the block.
    if (running->show_watch) watched->release();
  }
}

void load_prefs_and_start_watches(LauncherState& state, const LauncherLoop::Proxy& loop_proxy) {
  auto proxy_for = [&loop_proxy] { return std::make_shared<LoopProxy>(loop_proxy); };
  state.prefs_path = prefs_path(state.settings_path);
  // Without a prefs path the state keeps its default preferences.
  if (state.prefs_path) state.prefs = load_prefs(*state.prefs_path);
  state.autostart = autostart_enabled(state.exe_path);
  {
    // The game watch reads its folder through shared_root, so the folder is stored, under its
    // lock, before that thread starts.
    std::lock_guard guard(state.shared_root->lock);
    state.shared_root->root = state.root;
  }
  // Passes an interval of 60,000 ms. The thread is detached because it is never joined: leave()
  // ends the process under it.
  std::thread(tick_thread, proxy_for(), std::chrono::milliseconds(std::chrono::seconds(60)))
      .detach();
  // Passes 2,000 ms, a much shorter interval than the tick's. The shared pointer keeps the folder
  // record alive for the detached thread.
  std::thread(
      game_watch_thread, proxy_for(), state.shared_root,
      [](const fs::path& folder) { return platform::process_running_under(folder); },
      std::chrono::milliseconds(std::chrono::seconds(2)))
      .detach();
}

}  // namespace

void show_start_error(const std::string& text) { (void)show_message_box(kTitle, text, true); }

std::expected<void, std::string> run_ui(std::span<const std::string> arguments,
                                        std::uint64_t build_seq, WindowClaim& claim) {
  // An empty attachment is valid: each of its functions is tested before it is called.
  return run_ui_with(arguments, build_seq, claim, {});
}

std::expected<void, std::string> run_ui_with(std::span<const std::string> arguments,
                                             std::uint64_t build_seq, WindowClaim& claim,
                                             const UiAttachment& attachment) {
  StartUp start;
  auto exe = platform::own_executable_path();
  if (!exe)
    return std::unexpected("launcher executable: " + zav_portable::system_error_text(exe.error()));
  start.exe_path = *exe;

  const std::vector<std::string> args(arguments.begin(), arguments.end());
  // The mode comes from the claim; the arguments are only checked here.
  start.tray_mode = claim.tray_mode;
  if (auto checked = check_ui_args(args); !checked) return std::unexpected(checked.error());

  read_distribution(start);
  if (auto read = read_settings(start); !read) return read;
  set_up_crash_reporting(start);
  if (!take_instance_lock(start, claim)) return {};
  if (!finish_launcher_swap(start, build_seq)) return {};
  choose_default_root(start);

  // The display is needed only from here on, so a pending swap is finished or undone even on a
  // start that then finds no display.
  if (!init_toolkit()) return std::unexpected(std::string(kNoDisplayText));

  auto* running = new RunningWindow();  // lives until the process ends
  LauncherState& state = running->state;
  // Made before the window so that its proxy exists; posted events wait until run() below.
  running->loop = std::make_unique<LauncherLoop>(
      [&state](LoopEvent&& event) { return handle_event(state, std::move(event)); });
  const LauncherLoop::Proxy loop_proxy = running->loop->proxy();
  (void)loop_proxy.post(loop_events::Started{});  // the loop's first event
  // Has to precede the status run, which already starts its worker through this port.
  if (attachment.processes) running->process_port = attachment.processes(running->processes);
  start_status_beside_window(running, start, loop_proxy);

  auto window = open_window(start, loop_proxy);
  if (!window) {
    // With no status run begun, no thread of this start is at work yet, so an ordinary return is
    // possible and the caller reports the error.
    if (!state.run.current) return std::unexpected(window.error());
    // The status run's threads are under way: this start ends as the loop's
    // end does, not through the statics' destructors.
    std::fputs((window.error() + "\n").c_str(), stderr);
    show_start_error(window.error());
    leave(running, 1);
  }
  running->window = std::move(*window);

  // The order is fixed: listening needs the instance lock that fill_state moves into the state,
  // and the preferences and watches need the settings path and root it sets.
  connect_ports(running, start, loop_proxy);
  fill_state(running, start, build_seq);
  listen_for_show(running, start.instance, loop_proxy, attachment.show_requested);
  load_prefs_and_start_watches(state, loop_proxy);

  if (attachment.attach) {
    // Called once the state is complete. The tray is passed as a getter because the build_tray
    // hook may create it later; until then the getter returns null.
    attachment.attach(
        state, *running->window, *running->page, [running] { return running->tray.get(); },
        [proxy = loop_proxy] { (void)proxy.post(loop_events::CloseRequested{}); });
  }

  running->loop->run();
  leave(running, 0);
}

}  // namespace zav_launcher_ui
