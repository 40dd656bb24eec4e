#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace zav_launcher_ui {

// The player's preferences (launcher-prefs.json) as the launcher holds them.
struct Prefs {
  bool close_to_tray = true;
  bool background_updates = true;
  bool notifications = true;
  std::uint32_t max_kibps = 0;  // KiB/s, 0 for no limit
  bool tray_hint_shown = false;
  // Keys this build does not know, carried over unchanged.
  nlohmann::json extras = nlohmann::json::object();
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

}  // namespace zav_launcher_ui
