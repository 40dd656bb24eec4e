/*
 * Keeps the tray menu's fixed items and turns a chosen item's id back into a command. The ids in
 * kItems and in tray_command must match: a renamed id would fall through to kIgnore and its item
 * would do nothing.
 */
#include "zav-launcher-ui/desktop/tray_menu.h"

#include <array>

namespace zav_launcher_ui {

namespace {

constexpr std::array kItems{
    TrayMenuItem{"open", "Open Tarvenholt Launcher"},
    TrayMenuItem{"play", "Play"},
    TrayMenuItem{"check", "Check for updates"},
    TrayMenuItem{"", ""},
    TrayMenuItem{"quit", "Quit"},
};

}  // namespace

std::span<const TrayMenuItem> tray_menu_items() { return kItems; }

TrayCommand tray_command(std::string_view id) {
  if (id == "open") return TrayCommand::kOpen;
  if (id == "play") return TrayCommand::kPlay;
  if (id == "check") return TrayCommand::kCheck;
  if (id == "quit") return TrayCommand::kQuit;
  return TrayCommand::kIgnore;
}

}  // namespace zav_launcher_ui
