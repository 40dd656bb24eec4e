/*
 * Deletes the crash data as soon as it is called, although the name suggests a query.
 */
#include "zav-launcher-ui/crash/crash_data.h"

#include "zav-launcher/report/consent.h"

namespace zav_launcher_ui {

std::vector<std::filesystem::path> crash_data_paths(const std::filesystem::path& settings_file) {
  return zav_launcher::remove_crash_data(settings_file);
}

}  // namespace zav_launcher_ui
