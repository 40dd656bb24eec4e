#pragma once
// Desktop notifications through the session's notification service
// (libnotify), under the launcher's desktop identity.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zav_launcher_platform {

// Shows one notification; clicking it (its default action) calls `on_click`
// on the toolkit's thread. Fails when no notification service answers.
std::expected<void, std::string> show_desktop_notification(
    std::string_view title, std::string_view body, const std::optional<std::filesystem::path>& icon,
    std::function<void()> on_click);

}  // namespace zav_launcher_platform
