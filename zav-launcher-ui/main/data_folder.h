#pragma once
// The launcher data folder ("Brindlemoor" under LOCALAPPDATA) and the settings
// file in it. Every other file of the data folder (preferences, consent, crash
// spool, self-update store, distribution.pub) is derived from the settings
// file's path, so the folder is decided in one place.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zav_launcher_ui {

inline constexpr std::string_view kDataFolderName = "Brindlemoor";
inline constexpr std::string_view kSettingsFileName = "launcher-ui.json";
inline constexpr std::string_view kPipelineCacheName = "PipelineCache";

// The path of launcher-ui.json, or "LOCALAPPDATA is not set".
std::expected<std::filesystem::path, std::string> settings_path();

// The launcher data folder: the settings file's folder.
std::filesystem::path launcher_data_folder(const std::filesystem::path& settings_file);

}  // namespace zav_launcher_ui
