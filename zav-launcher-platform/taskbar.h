#pragma once
// Taskbar progress: the Unity LauncherEntry signal for the launcher's desktop
// entry, which docks and panels that show progress listen to.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zav_launcher_platform {

inline constexpr std::string_view kLauncherEntryApp = "application://Tarvenholt.Launcher.desktop";
inline constexpr std::string_view kLauncherEntryPath = "/com/tarvenholt/Launcher/LauncherEntry";

// Shows `percent` of 100, or no progress. Fails without a session bus.
std::expected<void, std::string> set_taskbar_progress(std::optional<std::uint64_t> percent);

}  // namespace zav_launcher_platform
