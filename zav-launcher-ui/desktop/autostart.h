#pragma once
// Start with the desktop session, hidden in the notification area. The
// command is the quoted executable path and " --tray", at most 260
// characters as the system counts them; the entry itself lives in the
// platform's autostart file.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zav_launcher_ui {

inline constexpr std::size_t kAutostartCommandLimit = 260;

// "\"<exe>\" --tray"
std::string autostart_command(const std::filesystem::path& exe_path);

// The command's length in the system's characters (UTF-16 code units).
std::size_t autostart_command_length(std::string_view command);

// Writes or removes the entry, which names `icon` when given. Switching on
// with a command over the limit changes nothing: "the launcher's folder path
// is too long".
std::expected<void, std::string> set_autostart(
    const std::filesystem::path& exe_path, bool enabled,
    const std::optional<std::filesystem::path>& icon = std::nullopt);

// At start: an entry that starts this launcher is written again as this
// build writes it (an older one lacks the window's class and the icon); an
// entry switched off, or one for another launcher, is left alone.
void refresh_autostart_entry(const std::filesystem::path& exe_path,
                             const std::optional<std::filesystem::path>& icon);

// Whether the session will start this launcher: the entry runs exactly the
// autostart command (ASCII letter case aside) and is not switched off.
// Every failure reads as off.
bool autostart_enabled(const std::filesystem::path& exe_path);

}  // namespace zav_launcher_ui
