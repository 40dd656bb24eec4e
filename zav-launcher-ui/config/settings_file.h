#pragma once
// launcher-ui.json: the one thing the launcher window remembers of its own,
// the installation folder the player chose.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zav_launcher_ui {

inline constexpr std::uint64_t kSettingsMaxBytes = 4096;

// The saved folder, none (no file, no root, a null root), or an error text:
// "settings: {}" for the read and the parse, the folder rule's text for a
// saved folder that no longer passes.
std::expected<std::optional<std::string>, std::string> load_settings(
    const std::filesystem::path& path);

// Validates the folder (none saves a null root) and writes {"root":...}
// compactly through write_ui_file_atomic. Nothing is written on a failure.
std::expected<void, std::string> save_settings(const std::filesystem::path& path,
                                               const std::optional<std::string>& root);

}  // namespace zav_launcher_ui
