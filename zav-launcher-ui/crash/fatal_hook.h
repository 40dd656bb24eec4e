#pragma once
// The body of the process-wide fatal-error hook: spool a "fatal" launcher
// event while crash reporting is enabled, then always call the hook it
// replaced (which prints the fatal-error text).

#include <filesystem>
#include <optional>
#include <string>

#include "zav-launcher/core/fatal_error.h"

namespace zav_launcher_ui {

struct FatalErrorHook {
  std::filesystem::path consent_path;
  std::filesystem::path spool_dir;
  std::optional<std::string> channel;  // the distribution's; none without one
  zav_launcher::FatalHook previous;
};

// Never throws and always reaches `hook.previous`.
void fatal_error_hook(const FatalErrorHook& hook, const zav_launcher::FatalErrorInfo& info);

// Installs the hook for the data folder of `settings_file`, keeping the hook
// in place as its previous one, and routes std::terminate through it. Returns
// false, installing nothing, when the folder gives no consent or spool path.
// Call at the very start of every process, before threads start.
bool install_crash_hook(const std::filesystem::path& settings_file,
                        std::optional<std::string> channel);

}  // namespace zav_launcher_ui
