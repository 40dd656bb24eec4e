/*
 * Implements the launcher's ports by passing each call on to its window or to the platform
 * library. Failures in the tray, taskbar, notifications and autostart come back as error strings.
 * Player input travels the other way: tray items and notification clicks are posted to the event
 * proxy as user events.
 */
#include "zav-launcher-ui/app/desktop_ports.h"

#include "zav-launcher-platform/desktop_notifications.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher-platform/notification_identity.h"
#include "zav-launcher-platform/taskbar.h"
#include "zav-launcher-ui/bridge/page_event.h"
#include "zav-launcher-ui/desktop/autostart.h"
#include "zav-launcher-ui/desktop/launcher_icon.h"
#include "zav-launcher-ui/desktop/tray_menu.h"

namespace zav_launcher_ui {

void WebViewPage::emit_event(const nlohmann::json& event) {
  window_.run_script(event_script(event));
}

std::optional<std::string> DesktopWindow::pick_folder(
    const std::string& title, const std::optional<std::filesystem::path>& start) {
  // The hold needs a name: as an unnamed temporary it would end before the dialog opened. Named,
  // it lasts until the choice is returned.
  const LauncherLoop::Hold hold(loop_);
  return window_.pick_folder(title, start);
}

void DesktopWindow::message_box(const std::string& title, const std::string& text) {
  const LauncherLoop::Hold hold(loop_);
  window_.message_box(title, text, false);
}

std::expected<std::unique_ptr<DesktopTray>, std::string> build_desktop_tray(
    const std::filesystem::path& data_folder, std::shared_ptr<EventProxy> proxy) {
  std::vector<zav_launcher_platform::TrayItem> items;
  for (const TrayMenuItem& item : tray_menu_items()) items.push_back({item.id, item.label});
  zav_launcher_platform::TrayOptions options;
  options.items = items;
  options.tooltip = std::string(kTrayTooltip);
  // This is an item id, so it has to match one that tray_menu_items() provides.
  options.middle_click_item = "open";
  options.icon_folder = data_folder;
  // A missing PNG is no failure; the tray is then built without icon_png.
  if (auto png = zav_launcher_platform::find_icon_png(launcher_icon(), 32)) options.icon_png = *png;
  // The callback owns a share of the proxy, so it stays valid as long as the tray can call it. The
  // id is copied because the view may not outlive the call, while the event does.
  options.on_item = [proxy](std::string_view id) {
    (void)proxy->post(user_events::Menu{std::string(id)});
  };
  auto tray = zav_launcher_platform::Tray::build(std::move(options));
  if (!tray) return std::unexpected(tray.error());
  return std::make_unique<DesktopTray>(std::move(*tray));
}

std::expected<void, std::string> DesktopTaskbar::set_progress(
    std::optional<std::uint64_t> percent) {
  return zav_launcher_platform::set_taskbar_progress(percent);
}

std::expected<void, std::string> DesktopNotifications::register_identity(
    const std::filesystem::path& data_folder) {
  auto registered =
      zav_launcher_platform::register_notification_identity(data_folder, launcher_icon());
  if (!registered) return registered;
  // Set only after registration succeeded, so before that show() works without an icon.
  icon_ = data_folder / zav_launcher_platform::kNotificationIconName;
  return {};
}

std::expected<void, std::string> DesktopNotifications::show(const std::string& title,
                                                            const std::string& body) {
  // The file is looked at for each notification, since it may have gone since registration. Unless
  // it is a regular file, with links followed, the notification is shown without an icon.
  std::optional<std::filesystem::path> icon;
  if (icon_) {
    auto status =
        zav_launcher_platform::entry_status(*icon_, zav_launcher_platform::LinkPolicy::kFollow);
    if (status && status->type == std::filesystem::file_type::regular) icon = icon_;
  }
  return zav_launcher_platform::show_desktop_notification(
      title, body, icon, [proxy = proxy_] { (void)proxy->post(user_events::Show{}); });
}

std::expected<bool, std::string> DesktopAutostart::enabled() {
  return autostart_enabled(exe_path_);
}

std::expected<void, std::string> DesktopAutostart::set(bool on) {
  return set_autostart(exe_path_, on, icon_);
}

}  // namespace zav_launcher_ui
