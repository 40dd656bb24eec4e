// Test-only: the real LauncherState with recording fakes for every port. It
// drives page messages, worker lines, worker ends and output errors, and
// records page events in order, spawned commands, threads, notifications,
// hook calls and standard error.
//
//   zav_testkit::LauncherHarness h;
//   h.state.root = "/games/t";
//   h.send(Action::Update);
//   h.page.types();              // {"snapshot"}
//   h.processes.spawned[0].arguments;
//   h.line(1, "zav-launcher: result {...}\n");
//   h.done(1, 0u);
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit/cpp/installed_root.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher-platform/single_instance.h"
#include "zav-launcher-ui/actions/action_dispatch.h"
#include "zav-launcher-ui/actions/settings_actions.h"
#include "zav-launcher-ui/desktop/ports.h"
#include "zav-launcher-ui/events/launcher_hooks.h"
#include "zav-launcher-ui/runs/run_results.h"
#include "zav-launcher-ui/state/launcher_state.h"
#include "zav-launcher-ui/state/snapshot.h"

namespace zav_testkit {

class RecordingPage : public zav_launcher_ui::PagePort {
 public:
  void emit_event(const nlohmann::json& event) override { events.push_back(event); }

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    // An event without a type gives an empty text, which keeps the positions here equal to those
    // in `events`.
    for (const auto& e : events) out.push_back(e.value("type", ""));
    return out;
  }
  std::vector<nlohmann::json> of_type(const std::string& type) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events) {
      if (e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }
  // The state of the last snapshot sent.
  nlohmann::json last_snapshot() const {
    // Searched from the newest event back, and relies on a snapshot event having a "state" key.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->value("type", "") == "snapshot") return (*it)["state"];
    }
    // Converts to a JSON null: no snapshot since the start or the last clear().
    return nullptr;
  }
  void clear() { events.clear(); }

  std::vector<nlohmann::json> events;
};

class FakeWindow : public zav_launcher_ui::WindowPort {
 public:
  void show() override { ++shows; }
  void hide() override { ++hides; }
  bool is_foreground() override { return foreground; }
  std::optional<std::string> pick_folder(
      const std::string& title, const std::optional<std::filesystem::path>& start) override {
    picker_titles.push_back(title);
    picker_starts.push_back(start);
    // Empty until a test sets it, so by default the launcher gets no folder back.
    return picked;
  }
  void message_box(const std::string& title, const std::string& text) override {
    boxes.emplace_back(title, text);
  }

  bool foreground = false;
  std::optional<std::string> picked;
  int shows = 0;
  int hides = 0;
  std::vector<std::string> picker_titles;
  std::vector<std::optional<std::filesystem::path>> picker_starts;
  std::vector<std::pair<std::string, std::string>> boxes;
};

class FakeTray : public zav_launcher_ui::TrayPort {
 public:
  void set_tooltip(const std::string& text) override { tooltips.push_back(text); }
  std::vector<std::string> tooltips;
};

class FakeTaskbar : public zav_launcher_ui::TaskbarPort {
 public:
  std::expected<void, std::string> set_progress(std::optional<std::uint64_t> percent) override {
    // Recorded before the failure is decided, so a test sees refused attempts as well. The
    // notification and process fakes do the same.
    values.push_back(percent);
    if (fail) return std::unexpected(std::string("no session bus"));
    return {};
  }
  // An empty entry is a call without a percentage and stays distinct from 0.
  std::vector<std::optional<std::uint64_t>> values;
  bool fail = false;
};

class FakeNotifications : public zav_launcher_ui::NotificationPort {
 public:
  std::expected<void, std::string> register_identity(const std::filesystem::path& folder) override {
    registered.push_back(folder);
    if (register_failure) return std::unexpected(*register_failure);
    return {};
  }
  std::expected<void, std::string> show(const std::string& title,
                                        const std::string& body) override {
    shown.emplace_back(title, body);
    if (failure) return std::unexpected(*failure);
    return {};
  }
  // Fails show() only; register_failure does the same for register_identity(), so either step can
  // fail alone.
  std::optional<std::string> failure;
  std::optional<std::string> register_failure;
  std::vector<std::filesystem::path> registered;
  std::vector<std::pair<std::string, std::string>> shown;
};

class FakeAutostart : public zav_launcher_ui::AutostartPort {
 public:
  std::expected<bool, std::string> enabled() override {
    if (failure) return std::unexpected(*failure);
    return on;
  }
  std::expected<void, std::string> set(bool value) override {
    // A failure leaves `on` as it was, and the same field makes enabled() fail too.
    if (failure) return std::unexpected(*failure);
    on = value;
    return {};
  }
  bool on = false;
  std::optional<std::string> failure;
};

class FakeChild : public zav_launcher_ui::WorkerChild {
 public:
  // An empty `exit` reads as still running.
  std::expected<std::optional<std::uint32_t>, std::string> try_wait() override { return exit; }
  std::expected<void, std::string> kill() override {
    // Only counts. The child does not end by it: the test reports the end itself, through done()
    // for example.
    ++*kills;
    return {};
  }
  std::optional<std::uint32_t> exit;
  // Shared, so the count can still be read after the launcher has dropped the child.
  std::shared_ptr<int> kills = std::make_shared<int>(0);
};

class FakeProcesses : public zav_launcher_ui::ProcessPort {
 public:
  std::expected<zav_launcher_ui::SpawnedWorker, std::string> spawn_worker(
      const zav_launcher_platform::ChildCommand& command) override {
    spawned.push_back(command);
    if (spawn_error) return std::unexpected(*spawn_error);
    auto child = std::make_unique<FakeChild>();
    // Every child gets the one counter of this object, so `kills` is the total over all workers
    // spawned.
    child->kills = kills;
    zav_launcher_platform::UniqueFd output;
    // A real descriptor that is at its end from the first read. Output lines come from the test
    // through line(); with with_pipe off the worker has no output descriptor at all.
    if (with_pipe) output.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return zav_launcher_ui::SpawnedWorker{std::move(child), std::move(output)};
  }
  std::expected<void, std::string> spawn_launcher(
      const zav_launcher_platform::ChildCommand& command) override {
    launchers.push_back(command);
    if (launcher_error) return std::unexpected(*launcher_error);
    return {};
  }
  bool running_under(const std::filesystem::path& folder) override {
    probed.push_back(folder);
    return game_running;
  }

  std::vector<zav_launcher_platform::ChildCommand> spawned;
  std::vector<zav_launcher_platform::ChildCommand> launchers;
  std::optional<std::string> launcher_error;
  std::vector<std::filesystem::path> probed;
  std::optional<std::string> spawn_error;
  bool with_pipe = true;
  bool game_running = false;
  std::shared_ptr<int> kills = std::make_shared<int>(0);
};

// Keeps the jobs without running them: worker ends come from the test.
class FakeThreads : public zav_launcher_ui::ThreadPort {
 public:
  bool run_detached(std::move_only_function<void()> job) override {
    // A refused job is dropped and not listed, as when a thread could not be started.
    if (fail) return false;
    jobs.push_back(std::move(job));
    return true;
  }
  bool fail = false;
  // The jobs can be moved but not copied, so whoever runs them takes them out of here.
  std::vector<std::move_only_function<void()>> jobs;
};

// Time stands still at the moment of construction until a test assigns new values. The two clocks
// are separate fields: moving one does not move the other.
class FakeClock : public zav_launcher_ui::ClockPort {
 public:
  std::chrono::system_clock::time_point now() override { return system; }
  std::chrono::steady_clock::time_point steady_now() override { return steady; }
  std::chrono::system_clock::time_point system = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
};

// Records every posted event; after close() posts fail.
class RecordingProxy : public zav_launcher_ui::EventProxy {
 public:
  bool post(zav_launcher_ui::UserEvent event) override {
    // Locked because jobs that a test runs on real threads post here while the test thread reads.
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    events_.push_back(std::move(event));
    return true;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // The whole history, whatever take() has already handed out.
  std::vector<zav_launcher_ui::UserEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The events posted since the last take, in order.
  std::vector<zav_launcher_ui::UserEvent> take() {
    std::lock_guard lock(mutex_);
    // taken_ is the index of the first event not yet taken: with five posted and three taken, this
    // gives the last two and moves the index to 5. The list itself is not shortened, so events()
    // stays complete.
    std::vector<zav_launcher_ui::UserEvent> out(
        events_.begin() + static_cast<std::ptrdiff_t>(taken_), events_.end());
    taken_ = events_.size();
    return out;
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<zav_launcher_ui::UserEvent> events_;
  std::size_t taken_ = 0;
};

// Configuration rules with answers set by the test; distribution.pub is
// written for real.
class FakeConfigRules : public zav_launcher_ui::ConfigRules {
 public:
  std::expected<void, std::string> validate_install_folder(const std::string& root) override {
    validated.push_back(root);
    if (folder_error) return std::unexpected(*folder_error);
    return {};
  }
  std::optional<std::string> check_installation_trust(
      const zav_launcher::State&, const zav_launcher_ui::DistributionInfo*) override {
    // Answers with the test's text, whatever the state and distribution are; empty means no
    // objection.
    return trust_error;
  }
  std::expected<std::filesystem::path, std::string> write_distribution_pub(
      const std::filesystem::path& data_folder,
      const zav_launcher_ui::DistributionInfo& distribution) override {
    // Decided before the disk is touched, so a refused write leaves neither folder nor file.
    if (pub_error) return std::unexpected(*pub_error);
    std::filesystem::create_directories(data_folder);
    const auto path = data_folder / "distribution.pub";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << distribution.public_key;
    return path;
  }
  std::optional<std::string> folder_error;
  std::optional<std::string> trust_error;
  std::optional<std::string> pub_error;
  std::vector<std::string> validated;
};

// Collects what the process writes to standard error while it lives.
class StderrCapture {
 public:
  // Works on descriptor 2 itself, so it also catches direct writes and the output of child
  // processes that inherit it, not just C and C++ streams.
  StderrCapture() : dir_("zav-stderr") {
    // Text buffered earlier belongs to the old target and must leave before the switch.
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd =
        ::open((dir_.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    // Can be called at any time while the object lives, after restore() too: it reads the file
    // from its beginning and leaves the capture as it is.
    std::fflush(stderr);
    std::ifstream in(dir_.path() / "stderr", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void restore() {
    // Already put back: this lets the destructor follow an explicit restore() without touching
    // descriptor 2 again.
    if (saved_ < 0) return;
    // The last buffered text still goes into the file, not to the real standard error.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  TempDir dir_;
  int saved_ = -1;
};

class LauncherHarness {
 public:
  // The ports are plain pointers to this object's members and the hooks capture `this`, so the
  // harness must stay at one address. The tray port is left alone here; a test that wants one
  // calls with_tray().
  LauncherHarness() : dir_("zav-harness") {
    state.ports.page = &page;
    state.ports.window = &window;
    state.ports.taskbar = &taskbar;
    state.ports.notifications = &notifications;
    state.ports.autostart = &autostart;
    state.ports.processes = &processes;
    state.ports.threads = &threads;
    state.ports.clock = &clock;
    state.ports.proxy = proxy;
    state.config = &config;
    state.exe_path = dir_.path() / "bin" / "zav-launcher";
    state.settings_path = dir_.path() / "data" / "launcher-ui.json";
    // Makes the folder only; no launcher binary is put there.
    std::filesystem::create_directories(state.exe_path.parent_path());
    // The launcher's own steps, those a test watches replaced by recorders.
    state.hooks = zav_launcher_ui::default_hooks();
    // The recorders must be set after default_hooks() is assigned, which would replace them. Hooks
    // not named here keep their real behaviour.
    state.hooks.spawn_launcher_download = [this](zav_launcher_ui::LauncherState&) {
      calls.push_back("spawn_launcher_download");
    };
    state.hooks.start_feed_refresh = [this](zav_launcher_ui::LauncherState&) {
      calls.push_back("start_feed_refresh");
    };
    state.hooks.restart_when_idle = [this](zav_launcher_ui::LauncherState&) {
      calls.push_back("restart_when_idle");
    };
    state.hooks.publish_report_context = [this](zav_launcher_ui::LauncherState&, bool wake) {
      calls.push_back(wake ? "publish_report_context(wake)" : "publish_report_context");
    };
    state.hooks.report_launcher_error = [this](zav_launcher_ui::LauncherState&,
                                               const zav_launcher_ui::LauncherErrorReport& report) {
      reports.push_back(report);
    };
    // Reports success without writing a marker file; the path and number it was given are kept in
    // order.
    state.hooks.write_healthy_marker = [this](
                                           const std::filesystem::path& exe,
                                           std::uint64_t seq) -> std::expected<void, std::string> {
      healthy_markers.emplace_back(exe, seq);
      return {};
    };
  }

  // A crash reporter exists from here on.
  void with_crash_reporter() {
    state.reporting.reporter = std::make_shared<zav_launcher::CrashReporter>();
  }
  void with_tray() { state.ports.tray = &tray; }
  // The instance lock, taken for real in this harness's folder.
  void with_instance_lock() {
    auto lock = zav_launcher_platform::acquire_single_instance(dir() / "TarvenholtLauncher.lock");
    // Two layers to check: the call itself can fail, or it can succeed without giving a lock.
    if (!lock || !*lock) throw std::runtime_error("cannot take the harness's instance lock");
    state.instance_lock = std::move(**lock);
  }
  void with_distribution() {
    // Matches the channel and client arguments that make_installed_root() writes, but not its base
    // address or its key. The values go by position, so they follow the field order of
    // DistributionInfo.
    state.distribution = zav_launcher_ui::DistributionInfo{"https://releases.example/",
                                                           "live",
                                                           "untrusted comment: k\nRWQ=",
                                                           {"127.0.0.1", "1"},
                                                           std::nullopt};
  }

  // An installed root in this harness's folder, chosen as the root.
  std::string with_installed_root() {
    const std::string root = (dir() / "game").string();
    // Comes before state.root is set: if the fixture cannot be made, this throws and the state
    // keeps its earlier root.
    make_installed_root(root);
    state.root = root;
    return root;
  }

  void send(const zav_launcher_ui::Message& message) {
    zav_launcher_ui::handle_action(state, message);
  }
  void send(zav_launcher_ui::Action action) {
    // A message with the action alone, its other fields empty.
    send(zav_launcher_ui::Message{action, {}, {}, {}, {}, {}});
  }
  void line(std::uint64_t run, const std::string& text) {
    // Goes straight to the handler, past the proxy, so the effects are there when the call
    // returns.
    zav_launcher_ui::handle_worker_line(state, run, text);
  }
  void output_error(std::uint64_t run, const std::string& text) {
    zav_launcher_ui::store_worker_output_error(state, run, text);
  }
  bool done(std::uint64_t run, zav_launcher_ui::user_events::WorkerOutcome outcome) {
    return zav_launcher_ui::finish_worker(state, run, outcome);
  }
  // Hands the worker events posted so far to their handlers, in order; until
  // no run is active. False when the deadline passed first.
  bool pump(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    // Measured on the real clock, since the harness's own clock does not move by itself.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (state.run.current) {
      // Takes every kind of event but handles only the three worker kinds; the others are passed
      // over here and stay visible in proxy->events().
      auto events = proxy->take();
      for (auto& event : events) {
        if (auto* l = std::get_if<zav_launcher_ui::user_events::WorkerLine>(&event))
          line(l->run, l->line);
        if (auto* e = std::get_if<zav_launcher_ui::user_events::WorkerOutputError>(&event))
          output_error(e->run, e->message);
        if (auto* d = std::get_if<zav_launcher_ui::user_events::WorkerDone>(&event))
          done(d->run, d->outcome);
      }
      // The deadline counts only when a pass found nothing, so events already posted are delivered
      // however late it is. The jobs in `threads` are not run here; something else must run them
      // for events to come.
      if (events.empty()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return true;
  }

  // Runs the jobs held so far (the folder checks among them) and hands the
  // folder checks' answers to the loop's handler, in the order posted.
  void settle_checks() {
    // Moved out first, because a job may hand in another one while this list is being walked. Such
    // a job lands in the emptied list and waits for the next call.
    auto jobs = std::move(threads.jobs);
    threads.jobs.clear();
    for (auto& job : jobs) job();
    // Reads the full history and not take(), which would use up worker events that pump() still
    // has to deliver. It is a copy, so events posted by the handler below wait for the next call.
    const auto events = proxy->events();
    std::size_t seen = 0;
    for (const auto& event : events) {
      const auto* checked = std::get_if<zav_launcher_ui::user_events::FolderChecked>(&event);
      // `seen` counts folder answers only. With two delivered before and three in the history, the
      // first two give 0 < 2 and 1 < 2 and are skipped; the third gives 2 < 2, which is false, and
      // is delivered.
      if (checked == nullptr || seen++ < checks_delivered_) continue;
      ++checks_delivered_;
      zav_launcher_ui::folder_checked(state, *checked);
    }
  }

  // The current run's result line and its end with the given exit code.
  bool finish_with(const nlohmann::json& result, std::uint32_t exit) {
    // Needs an active run. The id is copied first because handling the line or the end may change
    // or clear the current run.
    const std::uint64_t id = state.run.current->id;
    line(id, "zav-launcher: result " + result.dump() + "\n");
    return done(id, exit);
  }

  // The arguments of the n-th spawned worker.
  const std::vector<std::string>& args(std::size_t n = 0) const {
    // Throws when fewer workers were spawned, so a test fails there and does not read past the
    // end.
    return processes.spawned.at(n).arguments;
  }
  // The command word of each spawned worker, in order.
  std::vector<std::string> spawned_commands() const {
    std::vector<std::string> out;
    // The command is the second argument; a worker started with fewer than two makes this throw.
    for (const auto& c : processes.spawned) out.push_back(c.arguments.at(1));
    return out;
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

  RecordingPage page;
  FakeWindow window;
  FakeTray tray;
  FakeTaskbar taskbar;
  FakeNotifications notifications;
  FakeAutostart autostart;
  FakeProcesses processes;
  FakeThreads threads;
  FakeClock clock;
  // Shared with the state's ports, so whoever holds a copy can still post after the harness is
  // gone.
  std::shared_ptr<RecordingProxy> proxy = std::make_shared<RecordingProxy>();
  FakeConfigRules config;
  // Names of the replaced hooks in the order they were called, one list for all, so a test can
  // check their order against each other.
  std::vector<std::string> calls;
  std::vector<zav_launcher_ui::LauncherErrorReport> reports;
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> healthy_markers;

 private:
  TempDir dir_;
  // How many folder answers settle_checks() has handed over; separate from the proxy's own take()
  // position.
  std::size_t checks_delivered_ = 0;

 public:
  // Declared last so that it is destroyed first, while the fakes its ports point to and the folder
  // its paths lie in still exist.
  zav_launcher_ui::LauncherState state;
};

}  // namespace zav_testkit
