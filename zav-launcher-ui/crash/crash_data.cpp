#include "zav-launcher-ui/crash/crash_data.h"

namespace zav_launcher_ui {

// Crash reporting is not built yet: there is no data to remove.
std::vector<std::filesystem::path> crash_data_paths(const std::filesystem::path&) { return {}; }

}  // namespace zav_launcher_ui
