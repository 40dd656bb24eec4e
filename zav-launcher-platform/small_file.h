#pragma once
// Small whole-file reads and replacements for the desktop-service files
// (autostart entry, notification identity, the tray icon). Texts are the system's:
// "{path}: {reason} (os error N)".

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace zav_launcher_platform::small_file {

std::string error_text(const std::filesystem::path& path, const std::error_code& error);

// The file's bytes; none when it does not exist; an error when it is larger than
// `cap`, not a regular file or unreadable.
std::expected<std::optional<std::string>, std::string> read(const std::filesystem::path& path,
                                                            std::size_t cap);

// Creates the folder with its parents, writes `<name>.tmp` beside the target,
// flushes it and renames it over the target.
std::expected<void, std::string> replace(const std::filesystem::path& path,
                                         std::span<const std::byte> bytes);

}  // namespace zav_launcher_platform::small_file
