#pragma once
// The launcher's ports on this desktop: the GTK window and its web view, the
// notification-area icon, taskbar progress, notifications, the autostart
// entry and the event loop's proxy.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zav-launcher-platform/tray.h"
#include "zav-launcher-ui/desktop/ports.h"
#include "zav-launcher-ui/events/event_handling.h"
#include "zav-launcher-ui/shell/event_loop.h"
#include "zav-launcher-ui/shell/launcher_window.h"

namespace zav_launcher_ui {

using LauncherLoop = EventLoop<LoopEvent>;

// Posts the launcher's user events into the loop.
class LoopProxy : public EventProxy {
 public:
  explicit LoopProxy(LauncherLoop::Proxy proxy) : proxy_(std::move(proxy)) {}
  bool post(UserEvent event) override { return proxy_.post(LoopEvent(std::move(event))); }

 private:
  LauncherLoop::Proxy proxy_;
};

// The web view's end of emit_event.
class WebViewPage : public PagePort {
 public:
  explicit WebViewPage(LauncherWindow& window) : window_(window) {}
  void emit_event(const nlohmann::json& event) override;

 private:
  LauncherWindow& window_;
};

// The launcher window; its modal dialogs hold the loop's drain while they run.
class DesktopWindow : public WindowPort {
 public:
  DesktopWindow(LauncherWindow& window, LauncherLoop& loop) : window_(window), loop_(loop) {}
  void show() override { window_.show(); }
  void hide() override { window_.hide(); }
  bool is_foreground() override { return window_.visible() && window_.active(); }
  std::optional<std::string> pick_folder(
      const std::string& title, const std::optional<std::filesystem::path>& start) override;
  void message_box(const std::string& title, const std::string& text) override;

 private:
  LauncherWindow& window_;
  LauncherLoop& loop_;
};

class DesktopTray : public TrayPort {
 public:
  explicit DesktopTray(std::unique_ptr<zav_launcher_platform::Tray> tray)
      : tray_(std::move(tray)) {}
  void set_tooltip(const std::string& text) override { tray_->set_tooltip(text); }
  bool activate(std::string_view id) { return tray_->activate(id); }

 private:
  std::unique_ptr<zav_launcher_platform::Tray> tray_;
};

// Builds the tray with the launcher's menu; each item posts Menu.
std::expected<std::unique_ptr<DesktopTray>, std::string> build_desktop_tray(
    const std::filesystem::path& data_folder, std::shared_ptr<EventProxy> proxy);

class DesktopTaskbar : public TaskbarPort {
 public:
  std::expected<void, std::string> set_progress(std::optional<std::uint64_t> percent) override;
};

// Clicking a notification posts Show.
class DesktopNotifications : public NotificationPort {
 public:
  explicit DesktopNotifications(std::shared_ptr<EventProxy> proxy) : proxy_(std::move(proxy)) {}
  std::expected<void, std::string> register_identity(
      const std::filesystem::path& data_folder) override;
  std::expected<void, std::string> show(const std::string& title, const std::string& body) override;
  // The identity's icon file once registered.
  const std::optional<std::filesystem::path>& icon() const { return icon_; }

 private:
  std::shared_ptr<EventProxy> proxy_;
  std::optional<std::filesystem::path> icon_;
};

class DesktopAutostart : public AutostartPort {
 public:
  DesktopAutostart(std::filesystem::path exe_path, std::optional<std::filesystem::path> icon)
      : exe_path_(std::move(exe_path)), icon_(std::move(icon)) {}
  std::expected<bool, std::string> enabled() override;
  std::expected<void, std::string> set(bool on) override;

 private:
  std::filesystem::path exe_path_;
  std::optional<std::filesystem::path> icon_;
};

}  // namespace zav_launcher_ui
