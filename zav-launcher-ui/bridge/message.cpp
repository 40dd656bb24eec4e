/*
 * Turns one posted JSON text into a checked Message. parse_message refuses oversized text, passes
 * the rest to the strict record reader, which comes back to the read_value overloads here, and
 * then checks which optional fields go with the action. One name table serves reading, writing and
 * action_name, so a new action needs its name there as well as its enumerator and the count in the
 * header.
 */
#include "zav-launcher-ui/bridge/message.h"

#include <array>
#include <utility>

#include "zav-portable/ascii.h"
#include "zav-release/json_record.h"

namespace zav_launcher_ui {

using zav_release::json_field;
using zav_release::JsonField;
using zav_release::JsonReader;
using zav_release::Presence;

namespace {

// Indexed by the enum's numeric value, so the order must match Action: Install is 1 and
// kActionNames[1] is "install". Too many names fail to compile, while too few would leave empty
// names at the end.
constexpr std::array<std::string_view, kActionCount> kActionNames = {
    "ready",         "install",       "update",       "repair",           "rollback",
    "play",          "pause",         "status",       "settings",         "browse_folder",
    "save_settings", "refresh_feed",  "open_story",   "restart_launcher", "check_launcher_update",
    "save_prefs",    "crash_reports", "open_privacy",
};

}  // namespace

// Found by argument-dependent lookup from the record reader.
bool read_value(JsonReader& r, Action& action) {
  std::size_t index = 0;
  // The position found in the table becomes the enum value, so "play" at index 5 gives
  // Action::Play. On failure action keeps its old value.
  if (!zav_release::read_enum(r, kActionNames, "enum Action", index)) return false;
  action = static_cast<Action>(index);
  return true;
}

// The field tables also describe the written form; the page never receives a
// Message, but the record needs both directions.
void write_value(zav_release::CanonicalWriter& w, Action action) {
  // There is no range check as in action_name, so the value must be a real enumerator.
  w.value(kActionNames[static_cast<std::size_t>(action)]);
}

namespace {

// No entry is marked optional, so a prefs object has to carry all five fields.
constexpr JsonField<PrefsUpdate> kPrefsFields[] = {
    json_field<&PrefsUpdate::close_to_tray>("close_to_tray"),
    json_field<&PrefsUpdate::start_with_windows>("start_with_windows"),
    json_field<&PrefsUpdate::background_updates>("background_updates"),
    json_field<&PrefsUpdate::notifications>("notifications"),
    json_field<&PrefsUpdate::max_kibps>("max_kibps"),
};

}  // namespace

bool read_value(JsonReader& r, PrefsUpdate& prefs) {
  return zav_release::read_record(r, prefs, "struct PrefsUpdate", kPrefsFields);
}
void write_value(zav_release::CanonicalWriter& w, const PrefsUpdate& prefs) {
  zav_release::write_record(w, prefs, kPrefsFields);
}

namespace {

// Only action is required by the reader; which of the others must be present depends on the
// action, and parse_message settles that.
constexpr JsonField<Message> kMessageFields[] = {
    json_field<&Message::action>("action"),
    json_field<&Message::root>("root", Presence::Optional),
    json_field<&Message::id>("id", Presence::Optional),
    json_field<&Message::prefs>("prefs", Presence::Optional),
    json_field<&Message::enabled>("enabled", Presence::Optional),
    json_field<&Message::reset>("reset", Presence::Optional),
};

}  // namespace

bool read_value(JsonReader& r, Message& message) {
  return zav_release::read_record(r, message, "struct Message", kMessageFields);
}

std::string_view action_name(Action action) {
  const auto index = static_cast<std::size_t>(action);
  // A number cast from outside the enum, 18 or more, gives "unknown" instead of an index past the
  // table.
  return index < kActionNames.size() ? kActionNames[index] : std::string_view("unknown");
}

bool is_story_id(std::string_view text) {
  if (text.empty() || text.size() > 48) return false;
  for (const char c : text) {
    const bool ok =
        zav_portable::is_ascii_lower(c) || zav_portable::is_ascii_digit(c) || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<Message, std::string> parse_message(std::string_view text) {
  if (text.size() > kMaxMessageBytes) {
    return std::unexpected(std::string("launcher message exceeds 4 KiB"));
  }
  auto parsed = zav_release::read_strict<Message>(text);
  if (!parsed) return std::unexpected("invalid launcher message: " + parsed.error().text());
  const Message& m = *parsed;
  // Each field belongs to one action; the order of these checks is part of
  // the protocol (a message breaking two rules reports the first).
  if (m.root.has_value() != (m.action == Action::SaveSettings)) {
    return std::unexpected(
        std::string("root is allowed only with save_settings and is required there"));
  }
  // Comparing the two truth values catches both mistakes at once: save_prefs without prefs is
  // false != true, and play with prefs is true != false.
  if (m.prefs.has_value() != (m.action == Action::SavePrefs)) {
    return std::unexpected(
        std::string("prefs are allowed only with save_prefs and are required there"));
  }
  if (m.id.has_value() != (m.action == Action::OpenStory)) {
    return std::unexpected(std::string("id is allowed only with open_story and is required there"));
  }
  if (m.enabled.has_value() != (m.action == Action::CrashReports)) {
    return std::unexpected(
        std::string("enabled is allowed only with crash_reports and is required there"));
  }
  // This test runs one way only, because install may leave reset out.
  if (m.reset.has_value() && m.action != Action::Install) {
    return std::unexpected(std::string("reset is allowed only with install"));
  }
  // Past the checks above, only an open_story message can still hold an id.
  if (m.id && !is_story_id(*m.id)) return std::unexpected(std::string("story id is invalid"));
  return std::move(*parsed);
}

}  // namespace zav_launcher_ui
