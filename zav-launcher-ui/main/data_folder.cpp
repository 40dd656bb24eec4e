/*
 * Builds the settings file's path under the local application data folder and derives the data
 * folder back from it.
 */
#include "zav-launcher-ui/main/data_folder.h"

#include "zav-launcher-platform/known_folders.h"

namespace zav_launcher_ui {

std::expected<std::filesystem::path, std::string> settings_path() {
  auto base = zav_launcher_platform::local_app_data();
  if (!base) return std::unexpected(std::string("LOCALAPPDATA is not set"));
  // Only joins names; the folder may not exist yet.
  return *base / kDataFolderName / kSettingsFileName;
}

std::filesystem::path launcher_data_folder(const std::filesystem::path& settings_file) {
  return settings_file.parent_path();
}

}  // namespace zav_launcher_ui
