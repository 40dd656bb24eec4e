#pragma once
// Where the program entry installs crash reporting's fatal-error hook.

#include <filesystem>
#include <optional>
#include <string>

namespace zav_launcher_ui {

// What the hook is given: the settings file (the consent file and the crash
// spool lie beside it) and the distribution's channel when it loaded.
struct FatalHookContext {
  std::filesystem::path settings_file;
  std::optional<std::string> channel;
};

// Installs crash reporting's hook in front of the installed one. Until crash
// reporting is built the default hook (one line on standard error, exit 101)
// stays in place.
void install_crash_hook_if_configured(const FatalHookContext& context);

}  // namespace zav_launcher_ui
