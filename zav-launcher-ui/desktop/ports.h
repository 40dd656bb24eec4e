#pragma once

// The launcher's rules talk to the desktop only through these small ports. The
// window shell implements them with the toolkit; tests implement them with
// recording fakes (testkit/cpp/launcher_harness.h).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/unique_fd.h"
#include "zav-launcher-ui/desktop/user_event.h"
#include "zav-launcher-ui/selfupdate/successor_launcher.h"

namespace zav_launcher_ui {

// The web view: hands one event object to window.launcherEvent. Never fails.
class PagePort {
 public:
  virtual ~PagePort() = default;
  virtual void emit_event(const nlohmann::json& event) = 0;
};

// The launcher window.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  // Shown and the foreground window.
  virtual bool is_foreground() = 0;
  // The folder the player picked (bytes as the system gave them), none when
  // the picker was cancelled.
  // The picker opens in `start` when given.
  virtual std::optional<std::string> pick_folder(
      const std::string& title, const std::optional<std::filesystem::path>& start) = 0;
  virtual void message_box(const std::string& title, const std::string& text) = 0;
};

// The notification-area icon, when one was built.
class TrayPort {
 public:
  virtual ~TrayPort() = default;
  virtual void set_tooltip(const std::string& text) = 0;
};

// Progress on the taskbar button; none hides it.
class TaskbarPort {
 public:
  virtual ~TaskbarPort() = default;
  virtual std::expected<void, std::string> set_progress(std::optional<std::uint64_t> percent) = 0;
};

// Desktop notifications under the launcher's application identity.
class NotificationPort {
 public:
  virtual ~NotificationPort() = default;
  // Makes the launcher's identity known to the desktop once, with its icon
  // image written into `data_folder`; the failure's text.
  virtual std::expected<void, std::string> register_identity(
      const std::filesystem::path& data_folder) {
    (void)data_folder;
    return {};
  }
  virtual std::expected<void, std::string> show(const std::string& title,
                                                const std::string& body) = 0;
};

// The system's autostart entry for the launcher.
class AutostartPort {
 public:
  virtual ~AutostartPort() = default;
  virtual std::expected<bool, std::string> enabled() = 0;
  virtual std::expected<void, std::string> set(bool on) = 0;
};

// A started worker process, shared by the launcher state and its supervisor
// behind the worker-process lock.
class WorkerChild {
 public:
  virtual ~WorkerChild() = default;
  // Without waiting: the exit code once ended (a death by a signal as the
  // platform's fixed code), none while it runs, or the system's error text.
  virtual std::expected<std::optional<std::uint32_t>, std::string> try_wait() = 0;
  // Ends the process at once; one that already ended is no error.
  virtual std::expected<void, std::string> kill() = 0;
};

struct SpawnedWorker {
  std::unique_ptr<WorkerChild> child;
  // The reading end of the child's standard output; none when there is none.
  zav_launcher_platform::UniqueFd output;
};

// Processes: worker spawns and the probe for a running game.
class ProcessPort {
 public:
  virtual ~ProcessPort() = default;
  // Starts a worker as worker_command() describes it, its standard output
  // piped; the system's error text on failure.
  virtual std::expected<SpawnedWorker, std::string> spawn_worker(
      const zav_launcher_platform::ChildCommand& command) = 0;
  // Whether a running process's image lies under the folder.
  virtual bool running_under(const std::filesystem::path& folder) = 0;
  // Starts the successor launcher and lets go of it; the system's error text.
  virtual std::expected<void, std::string> spawn_launcher(
      const zav_launcher_platform::ChildCommand& command) {
    return spawn_successor_launcher(command);
  }
};

// Threads that run on their own and report back only through the proxy.
class ThreadPort {
 public:
  virtual ~ThreadPort() = default;
  // False when no thread could be started.
  virtual bool run_detached(std::move_only_function<void()> job) = 0;
};

class ClockPort {
 public:
  virtual ~ClockPort() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // Seconds since 1970 by this clock, 0 before it.
  std::uint64_t unix_seconds() { return zav_launcher_platform::whole_seconds(now()); }
};

// The event loop's proxy: every thread reaches the loop through it. False once
// the loop has ended.
class EventProxy {
 public:
  virtual ~EventProxy() = default;
  virtual bool post(UserEvent event) = 0;
};

// The ports one launcher uses, borrowed for its lifetime. A missing tray means
// that no tray icon exists.
struct LauncherPorts {
  PagePort* page = nullptr;
  WindowPort* window = nullptr;
  TrayPort* tray = nullptr;
  TaskbarPort* taskbar = nullptr;
  NotificationPort* notifications = nullptr;
  AutostartPort* autostart = nullptr;
  ProcessPort* processes = nullptr;
  ThreadPort* threads = nullptr;
  ClockPort* clock = nullptr;
  std::shared_ptr<EventProxy> proxy;
};

}  // namespace zav_launcher_ui
