#pragma once
// The desktop identity that notifications are shown under: the entry
// `Tarvenholt.Launcher.desktop` in the user's applications folder (its name
// and icon), named by each notification's desktop-entry hint.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zav_launcher_platform {

inline constexpr std::string_view kNotificationAppId = "Tarvenholt.Launcher";
inline constexpr std::string_view kNotificationIconName = "launcher-notify.png";
// The launcher window's class: the entry names it (StartupWMClass) so a desktop
// ties the window to the entry its notifications and progress name.
inline constexpr const char* kLauncherWindowClass = "TarvenholtLauncherWindow";

// The PNG data of the first icon-directory entry whose width byte is `width`
// and whose image lies inside the file, is at least 8 bytes long and begins
// with the PNG signature; none otherwise (a bitmap entry, a cut file, not an
// icon file).
std::optional<std::span<const std::byte>> find_icon_png(std::span<const std::byte> ico,
                                                        unsigned width);

// ${XDG_DATA_HOME:-$HOME/.local/share}/applications/Tarvenholt.Launcher.desktop
std::expected<std::filesystem::path, std::string> notification_identity_entry_path();

// Writes the identity's entry with its display name, then the 96-pixel image
// of `icon` as launcher-notify.png in `folder` (only when the file there
// differs) and names it as the entry's icon. Without such an image only the
// name is written.
std::expected<void, std::string> register_notification_identity(const std::filesystem::path& folder,
                                                                std::span<const std::byte> icon);

}  // namespace zav_launcher_platform
