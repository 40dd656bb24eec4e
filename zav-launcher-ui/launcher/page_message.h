#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zav_launcher_ui {

// The page's requests, in their declared order (the order numbers them).
enum class Action : std::uint8_t {
  Ready,
  Install,
  Update,
  Repair,
  Rollback,
  Play,
  Pause,
  Status,
  Settings,
  BrowseFolder,
  SaveSettings,
  RefreshFeed,
  OpenStory,
  RestartLauncher,
  CheckLauncherUpdate,
  SavePrefs,
  CrashReports,
  OpenPrivacy,
};

inline constexpr std::size_t kActionCount = 18;

inline constexpr std::array<std::string_view, kActionCount> kActionNames = {
    "ready",         "install",          "update",
    "repair",        "rollback",         "play",
    "pause",         "status",           "settings",
    "browse_folder", "save_settings",    "refresh_feed",
    "open_story",    "restart_launcher", "check_launcher_update",
    "save_prefs",    "crash_reports",    "open_privacy",
};

// The wire name of an action, as the page and the worker's result spell it.
constexpr std::string_view action_name(Action action) {
  return kActionNames[static_cast<std::size_t>(action)];
}

// The preferences the page sends with save_prefs.
struct PrefsUpdate {
  bool close_to_tray = false;
  bool start_with_windows = false;
  bool background_updates = false;
  bool notifications = false;
  std::uint32_t max_kibps = 0;
  friend bool operator==(const PrefsUpdate&, const PrefsUpdate&) = default;
};

// One validated page message; the field that belongs to the action is set.
struct Message {
  Action action = Action::Ready;
  std::optional<std::string> root;
  std::optional<std::string> id;
  std::optional<PrefsUpdate> prefs;
  std::optional<bool> enabled;
  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace zav_launcher_ui
