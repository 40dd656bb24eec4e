#pragma once
// The writer of the launcher window's own files (settings, preferences,
// distribution.pub): one attempt, no retries, the target either old or whole.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zav_launcher_ui {

// The temporary sibling: the target's extension replaced by "tmp"
// (launcher-ui.json -> launcher-ui.tmp).
std::filesystem::path ui_temp_path(const std::filesystem::path& target);

// Creates the parent folders, writes and flushes the temporary sibling, renames
// it over the target and flushes the folder. Errors: "file has no parent
// directory", or "{path}: {system text}" naming the folder, the temporary file
// or (for the rename) the target. A failure after the temporary file was
// created leaves it behind; the target is untouched.
std::expected<void, std::string> write_ui_file_atomic(const std::filesystem::path& target,
                                                      std::string_view bytes);

}  // namespace zav_launcher_ui
