#pragma once
// The player's preferences, `launcher-prefs.json` beside the settings file.
// Read leniently (a bad file gives the defaults), written pretty-printed with
// the known keys first and every key this build does not know carried over.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zav_launcher_ui {

struct Prefs {
  bool close_to_tray = true;
  bool background_updates = true;
  bool notifications = true;
  std::uint32_t max_kibps = 0;  // KiB/s, 0 for no limit
  bool tray_hint_shown = false;
  // Keys this build does not know, carried over byte for byte: the key as
  // written (quotes and escapes included) to its value as written. A value
  // this build could not hold (1e400, an integer beyond 64 bits) survives.
  std::map<std::string, std::string> extras;
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

// The speed limits the page offers, in KiB/s; a saved file holds only these.
bool is_allowed_speed(std::uint32_t max_kibps);

// `launcher-prefs.json` in the settings file's folder; none without a parent.
std::optional<std::filesystem::path> prefs_path(const std::filesystem::path& settings_path);

// Never fails: a missing, unreadable, oversized or invalid file gives the
// defaults; a speed limit that is not offered becomes 0.
Prefs load_prefs(const std::filesystem::path& path);

// The file's text: two-space indentation, the known keys in their fixed order,
// then the extra keys sorted with their values as read, no final line feed.
std::string prefs_text(const Prefs& prefs);

// Refuses a speed that is not offered ("unsupported speed limit {} KiB/s"),
// else writes the file through a temporary sibling and a rename.
std::expected<void, std::string> save_prefs(const Prefs& prefs, const std::filesystem::path& path);

}  // namespace zav_launcher_ui
