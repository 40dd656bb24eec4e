#pragma once
// The crash-reporting data of the launcher data folder, as the uninstaller
// removes it.

#include <filesystem>
#include <vector>

namespace zav_launcher_ui {

// Removes the crash-reporting data beside `settings_file` (the consent file,
// its temporary sibling, the spool and the sent records) and gives the paths
// that could not be removed. Never fails as a whole.
std::vector<std::filesystem::path> crash_data_paths(const std::filesystem::path& settings_file);

}  // namespace zav_launcher_ui
