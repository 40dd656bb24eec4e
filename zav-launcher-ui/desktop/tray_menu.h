#pragma once
// The notification-area menu and what each of its items asks of the loop.

#include <span>
#include <string_view>

namespace zav_launcher_ui {

inline constexpr std::string_view kTrayTooltip = "Tarvenholt Launcher";

struct TrayMenuItem {
  std::string_view id;     // empty for the separator
  std::string_view label;  // empty for the separator
};

// Open, Play, Check for updates, a separator, Quit.
std::span<const TrayMenuItem> tray_menu_items();

enum class TrayCommand { kOpen, kPlay, kCheck, kQuit, kIgnore };

// The command of a menu item's id; an unknown id is ignored.
TrayCommand tray_command(std::string_view id);

}  // namespace zav_launcher_ui
