#pragma once
// Start with the desktop session: the XDG autostart entry
// `tarvenholt-launcher.desktop` in ${XDG_CONFIG_HOME:-$HOME/.config}/autostart/
// stands in for the Run value, and its Hidden / X-GNOME-Autostart-enabled
// keys for the system's own switch-off.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zav_launcher_platform {

// The Exec value for these arguments: each argument double-quoted with `"`,
// '`', '$' and '\' escaped inside the quotes, '%' doubled, then the
// string-level escapes of the Desktop Entry format applied.
std::string desktop_exec_value(const std::vector<std::string>& arguments);

// The arguments an Exec value stands for, or none when it cannot be read
// (an open quote, a stray escape, a field code other than %%).
std::optional<std::vector<std::string>> desktop_exec_arguments(std::string_view exec_value);

// Whether a key=value of the [Desktop Entry] group switches the entry off.
bool autostart_disabling_key(std::string_view key, std::string_view value);

struct AutostartEntry {
  std::optional<std::vector<std::string>> arguments;  // none: no Exec, or not readable
  bool disabled = false;                              // switched off in the system's settings
};

// The entry file's path; an error text when neither XDG_CONFIG_HOME nor HOME is set.
std::expected<std::filesystem::path, std::string> autostart_entry_path();

// Reads the entry's [Desktop Entry] group; none when the file does not exist.
std::optional<AutostartEntry> parse_autostart_entry(std::string_view text);
std::expected<std::optional<AutostartEntry>, std::string> read_autostart_entry();

// Writes a fresh entry (no switch-off keys) through a temporary sibling and a
// rename, creating the folder. It names the launcher window's class, so the
// desktop ties the window to the launcher, and the icon file when one is
// given. An entry that already holds exactly these bytes is left as it is.
std::expected<void, std::string> write_autostart_entry(
    const std::vector<std::string>& arguments,
    const std::optional<std::filesystem::path>& icon = std::nullopt);

// Removes the entry; an entry that does not exist counts as removed.
std::expected<void, std::string> remove_autostart_entry();

}  // namespace zav_launcher_platform
