#pragma once
// The page's messages: one JSON object per request, read strictly on the
// event-loop thread before the dispatcher sees it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zav_launcher_ui {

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

// The action's protocol name ("save_settings").
std::string_view action_name(Action action);

struct PrefsUpdate {
  bool close_to_tray = false;
  bool start_with_windows = false;
  bool background_updates = false;
  bool notifications = false;
  std::uint32_t max_kibps = 0;
  bool operator==(const PrefsUpdate&) const = default;
};

struct Message {
  Action action = Action::Ready;
  std::optional<std::string> root;
  std::optional<std::string> id;
  std::optional<PrefsUpdate> prefs;
  std::optional<bool> enabled;
  // Install only, and optional there: true starts over with install --reset.
  std::optional<bool> reset;
  bool operator==(const Message&) const = default;
};

// Messages longer than this many UTF-8 bytes are refused before parsing.
inline constexpr std::size_t kMaxMessageBytes = 4096;

// Reads one posted message: the size cap, the strict record, then the field
// each action requires (and no other), then the story id. `reset` is the one
// field an action may leave out: install runs plain without it. The error is the
// text the page shows as the launcher's error.
std::expected<Message, std::string> parse_message(std::string_view text);

// 1 to 48 bytes of a-z, 0-9, "_" and "-".
bool is_story_id(std::string_view text);

}  // namespace zav_launcher_ui
