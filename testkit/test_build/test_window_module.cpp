// Test-only: the window module of the test builds. With ZAV_TEST_CONTROL_SOCKET
// set, the running window answers the test's commands there (the page's
// events, scripts, screenshots, tray items). Otherwise it is the product's.

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testkit/window_control/control_commands.h"
#include "testkit/window_control/control_server.h"
#include "zav-launcher-ui/app/desktop_ports.h"
#include "zav-launcher-ui/app/run_ui.h"
#include "zav-launcher-ui/main/window_module.h"

namespace zav_launcher_ui {
namespace {

std::optional<UserEvent> user_event_of(const nlohmann::json& event) {
  if (!event.is_object() || !event.contains("type") || !event["type"].is_string())
    return std::nullopt;
  const std::string type = event["type"].get<std::string>();
  if (type == "show") return UserEvent(user_events::Show{});
  if (type == "tick") return UserEvent(user_events::Tick{});
  if (type == "menu" && event.contains("id") && event["id"].is_string()) {
    return UserEvent(user_events::Menu{event["id"].get<std::string>()});
  }
  return std::nullopt;
}

// Passes each event on to the web view and keeps it for the test's "events"
// command.
class RecordingPage : public PagePort {
 public:
  explicit RecordingPage(PagePort& page) : page_(page) {}
  void emit_event(const nlohmann::json& event) override {
    page_.emit_event(event);
    events_.push_back(event);
  }
  const std::vector<nlohmann::json>& events() const { return events_; }

 private:
  PagePort& page_;
  std::vector<nlohmann::json> events_;
};

// Holds something back at the test's word ("hold", "let-go"; "waiting"
// counts what it holds now). Folder checks wait at it before they list
// anything (pass); status workers' ends are hidden while it holds (holds).
class TestGate {
 public:
  TestGate(std::string name, bool held) : name_(std::move(name)), held_(held) {}

  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [this] { return !held_; });
    --waiting_;
  }
  // Whether the end of the worker `counted` stands for stays hidden now.
  bool holds(bool& counted) {
    std::lock_guard lock(mutex_);
    if (held_ != counted) {
      counted = held_;
      waiting_ += held_ ? 1 : -1;
    }
    return held_;
  }
  void forget(bool& counted) {
    std::lock_guard lock(mutex_);
    if (counted) --waiting_;
    counted = false;
  }
  std::string command(std::string_view word) {
    std::lock_guard lock(mutex_);
    if (word == "hold") {
      held_ = true;
    } else if (word == "let-go") {
      held_ = false;
      changed_.notify_all();
    } else if (word == "waiting") {
      return std::to_string(waiting_);
    } else {
      return "error: " + name_ + " hold|let-go|waiting";
    }
    return "ok";
  }

 private:
  std::string name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_;
  int waiting_ = 0;
};

// A status worker whose end the launcher learns of only once the gate lets
// go: it runs and reports as ever, and until then reads as still running, as
// a slow status run would.
class GatedWorker : public WorkerChild {
 public:
  GatedWorker(std::unique_ptr<WorkerChild> child, std::shared_ptr<TestGate> gate)
      : child_(std::move(child)), gate_(std::move(gate)) {}
  ~GatedWorker() override { gate_->forget(counted_); }

  std::expected<std::optional<std::uint32_t>, std::string> try_wait() override {
    auto status = child_->try_wait();
    if (status && *status && !killed_ && gate_->holds(counted_)) return std::nullopt;
    if (status && *status) gate_->forget(counted_);
    return status;
  }
  // A close ends the worker at once, held or not.
  std::expected<void, std::string> kill() override {
    killed_ = true;
    return child_->kill();
  }

 private:
  std::unique_ptr<WorkerChild> child_;
  std::shared_ptr<TestGate> gate_;
  bool counted_ = false;
  bool killed_ = false;
};

class GatedProcesses : public ProcessPort {
 public:
  GatedProcesses(ProcessPort& processes, std::shared_ptr<TestGate> gate)
      : processes_(processes), gate_(std::move(gate)) {}

  std::expected<SpawnedWorker, std::string> spawn_worker(
      const zav_launcher_platform::ChildCommand& command) override {
    auto spawned = processes_.spawn_worker(command);
    const auto& args = command.arguments;
    if (spawned && args.size() > 1 && args[0] == "--worker" && args[1] == "status") {
      spawned->child = std::make_unique<GatedWorker>(std::move(spawned->child), gate_);
    }
    return spawned;
  }
  bool running_under(const std::filesystem::path& folder) override {
    return processes_.running_under(folder);
  }
  std::expected<void, std::string> spawn_launcher(
      const zav_launcher_platform::ChildCommand& command) override {
    return processes_.spawn_launcher(command);
  }

 private:
  ProcessPort& processes_;
  std::shared_ptr<TestGate> gate_;
};

bool variable_is_on(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string(value) == "1";
}

std::expected<void, std::string> run_test_build(std::span<const std::string> arguments,
                                                std::uint64_t build_seq, WindowClaim& claim) {
  const char* socket = std::getenv("ZAV_TEST_CONTROL_SOCKET");
  if (socket == nullptr || *socket == '\0') return run_ui(arguments, build_seq, claim);
  const std::string socket_path = socket;
  UiAttachment attachment;
  // Lives until the process ends; read and counted on the window's thread.
  auto* show_requests = new int(0);
  attachment.show_requested = [show_requests] { ++*show_requests; };
  // Shared with the supervisors' workers; lives until the process ends.
  // With ZAV_TEST_HOLD_STATUS_END=1 it holds from the start, the start-up's
  // status run too.
  auto status_gate =
      std::make_shared<TestGate>("status-end", variable_is_on("ZAV_TEST_HOLD_STATUS_END"));
  attachment.processes = [status_gate](ProcessPort& own) -> ProcessPort* {
    return new GatedProcesses(own, status_gate);
  };
  attachment.attach = [socket_path, show_requests, status_gate](
                          LauncherState& state, LauncherWindow& window, WebViewPage& page,
                          std::function<DesktopTray*()> tray, std::function<void()> close) {
    // Lives until the process ends, as the running window does.
    auto* recording = new RecordingPage(page);
    state.ports.page = recording;
    zav_testkit::ControlTargets targets;
    targets.window = &window;
    targets.post = [proxy = state.ports.proxy](const nlohmann::json& event) {
      auto user = user_event_of(event);
      return user && proxy->post(std::move(*user));
    };
    targets.close = std::move(close);
    targets.tray_activate = [tray](std::string_view id) {
      return tray() != nullptr && tray()->activate(id);
    };
    targets.has_tray = [tray] { return tray() != nullptr; };
    targets.events = &recording->events();
    targets.show_requests = show_requests;
    // Shared with the check threads, which may outlive this frame; with
    // ZAV_TEST_HOLD_FOLDER_CHECK=1 it holds from the start.
    auto gate =
        std::make_shared<TestGate>("folder-check", variable_is_on("ZAV_TEST_HOLD_FOLDER_CHECK"));
    state.hooks.check_folder = [gate, check = std::move(state.hooks.check_folder)](
                                   const std::string& folder,
                                   const std::optional<DistributionInfo>& distribution,
                                   FolderUse use) {
      gate->pass();
      return check(folder, distribution, use);
    };
    targets.folder_check = [gate](std::string_view word) { return gate->command(word); };
    targets.status_end = [status_gate](std::string_view word) {
      return status_gate->command(word);
    };
    auto server = zav_testkit::ControlServer::listen(
        socket_path, zav_testkit::make_control_handler(std::move(targets)));
    if (!server) {
      std::fprintf(stderr, "control socket: %s\n", server.error().c_str());
      return;
    }
    server->release();  // answers until the process ends
  };
  return run_ui_with(arguments, build_seq, claim, attachment);
}

}  // namespace
}  // namespace zav_launcher_ui

extern "C" __attribute__((visibility("default"))) const zav_launcher_ui::WindowModule*
zav_launcher_window_module() {
  static const zav_launcher_ui::WindowModule table{&zav_launcher_ui::run_test_build,
                                                   &zav_launcher_ui::show_start_error};
  return &table;
}
