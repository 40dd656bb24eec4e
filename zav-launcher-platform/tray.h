#pragma once
// The notification-area icon: a StatusNotifierItem (libayatana-appindicator)
// with a menu. A desktop without a StatusNotifierWatcher on the session bus
// has no notification area: that is the tray's failure.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zav_launcher_platform {

struct TrayItem {
  std::string_view id;  // empty for a separator
  std::string_view label;
};

struct TrayOptions {
  std::span<const TrayItem> items;
  std::string tooltip;
  std::string_view middle_click_item;   // the item a middle click activates
  std::filesystem::path icon_folder;    // where the icon image is written for the tray host
  std::span<const std::byte> icon_png;  // the image; none: no image
  std::function<void(std::string_view id)> on_item;  // called on the toolkit's thread
};

class Tray {
 public:
  static std::expected<std::unique_ptr<Tray>, std::string> build(TrayOptions options);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_tooltip(std::string_view text);
  // Activates a menu item as a click would (the test shell's way in).
  bool activate(std::string_view id);

 private:
  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zav_launcher_platform
