/*
 * Reads and writes the launcher's small preferences file, keeping members it does not know.
 * Loading is forgiving: a file that cannot be read or parsed gives the defaults, so callers need
 * no error path. Saving is strict and reports an error for a speed outside the allowed list.
 * Unknown members travel as raw JSON text in Prefs::extras, from read_prefs to prefs_text, so a
 * load followed by a save does not drop them.
 */
#include "zav-launcher-ui/config/prefs.h"

#include <array>
#include <bitset>
#include <string_view>
#include <system_error>

#include "zav-launcher-ui/config/ui_file.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-release/json_reader.h"

namespace zav_launcher_ui {

namespace {

constexpr std::uint64_t kMaxPrefsBytes = 4096;
constexpr std::array<std::uint32_t, 7> kAllowedSpeeds = {0, 1024, 2048, 5120, 10240, 25600, 51200};

// These values index kKnownKeys and the seen bits, so both lists must keep the same order.
// kKnownCount is the size and also marks a key that matched nothing.
enum Known : std::size_t {
  kCloseToTray,
  kBackgroundUpdates,
  kNotifications,
  kMaxKibps,
  kTrayHintShown,
  kKnownCount
};
constexpr std::array<std::string_view, kKnownCount> kKnownKeys = {
    "close_to_tray", "background_updates", "notifications", "max_kibps", "tray_hint_shown"};

std::optional<Prefs> read_prefs(std::string_view bytes) {
  zav_release::JsonReader r(bytes);
  if (r.peek() != zav_release::JsonType::Object || !r.begin_object()) return std::nullopt;
  Prefs p;
  std::bitset<kKnownCount> seen;
  std::string_view key_view;
  // member_start is taken before next_key runs, so the slice from there to the reader's offset
  // covers the separator and the key as spelled in the file.
  for (std::size_t member_start = r.offset(); r.next_key(key_view); member_start = r.offset()) {
    std::string key(key_view);  // the view dies with the next string read
    std::size_t known = kKnownCount;
    for (std::size_t i = 0; i < kKnownCount; ++i) {
      if (kKnownKeys[i] == key) known = i;
    }
    if (known == kKnownCount) {
      // The key's own bytes: between the first quote after the member
      // separator and the last quote before the colon.
      const std::string_view member = bytes.substr(member_start, r.offset() - member_start);
      // For a slice beginning with , "theme" the quotes are at 2 and 8, so 7 characters are kept,
      // quotes and any escapes included.
      const std::size_t open = member.find('"');
      const std::size_t close = member.rfind('"');
      r.peek();  // to the value's first byte
      const std::size_t start = r.offset();
      if (!r.skip_value()) return std::nullopt;
      // A repeated unknown key keeps its last value, while a repeated known key below rejects the
      // whole file.
      p.extras.insert_or_assign(std::string(member.substr(open, close - open + 1)),
                                std::string(bytes.substr(start, r.offset() - start)));
      continue;
    }
    if (seen.test(known)) return std::nullopt;
    seen.set(known);
    bool ok = false;
    switch (known) {
      case kCloseToTray:
        ok = r.read_bool(p.close_to_tray);
        break;
      case kBackgroundUpdates:
        ok = r.read_bool(p.background_updates);
        break;
      case kNotifications:
        ok = r.read_bool(p.notifications);
        break;
      case kMaxKibps:
        ok = r.read_u32(p.max_kibps);
        break;
      case kTrayHintShown:
        ok = r.read_bool(p.tray_hint_shown);
        break;
    }
    if (!ok) return std::nullopt;
  }
  // next_key also ends the loop on a syntax error, so the reader's state must be checked before
  // the values are trusted.
  if (r.failed() || !r.finish()) return std::nullopt;
  return p;
}

}  // namespace

bool is_allowed_speed(std::uint32_t max_kibps) {
  for (std::uint32_t s : kAllowedSpeeds) {
    if (s == max_kibps) return true;
  }
  return false;
}

std::optional<std::filesystem::path> prefs_path(const std::filesystem::path& settings_path) {
  if (!settings_path.has_parent_path()) return std::nullopt;
  return settings_path.parent_path() / "launcher-prefs.json";
}

Prefs load_prefs(const std::filesystem::path& path) {
  auto bytes = zav_launcher::read_file_capped(path, kMaxPrefsBytes);
  if (!bytes) return Prefs{};
  auto prefs = read_prefs(*bytes);
  if (!prefs) return Prefs{};
  // Only the speed is reset: a file with max_kibps 3000 loads as 0 and keeps its other settings.
  if (!is_allowed_speed(prefs->max_kibps)) prefs->max_kibps = 0;
  return std::move(*prefs);
}

std::string prefs_text(const Prefs& prefs) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = "{\n";
  out += "  \"close_to_tray\": " + std::string(flag(prefs.close_to_tray));
  out += ",\n  \"background_updates\": " + std::string(flag(prefs.background_updates));
  out += ",\n  \"notifications\": " + std::string(flag(prefs.notifications));
  out += ",\n  \"max_kibps\": " + std::to_string(prefs.max_kibps);
  out += ",\n  \"tray_hint_shown\": " + std::string(flag(prefs.tray_hint_shown));
  // Keys still have their quotes and values are JSON already, so neither is escaped again. Each
  // member writes the comma before itself, which leaves no trailing comma when there are no
  // extras.
  for (const auto& [key, value] : prefs.extras) out += ",\n  " + key + ": " + value;
  out += "\n}";
  return out;
}

std::expected<void, std::string> save_prefs(const Prefs& prefs, const std::filesystem::path& path) {
  // Checked before writing, so a refused value leaves the file on disk as it was.
  if (!is_allowed_speed(prefs.max_kibps)) {
    return std::unexpected("unsupported speed limit " + std::to_string(prefs.max_kibps) + " KiB/s");
  }
  return write_ui_file_atomic(path, prefs_text(prefs));
}

}  // namespace zav_launcher_ui
