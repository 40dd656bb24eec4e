#pragma once
// The self-update thread's body: one update check of the launcher's own
// channel, its outcome posted to the event loop.

#include <functional>
#include <string>
#include <variant>

#include "zav-launcher-ui/actions/close_and_restart.h"
#include "zav-launcher/selfupdate/launcher_update.h"

namespace zav_launcher_ui {

// What one check found: nothing newer, a staged launcher, or the failure's
// text (its class is not passed on). The window turns it into its
// LauncherUpdate event.
using LauncherDownloadResult = std::variant<LauncherUpToDate, StagedLauncher, std::string>;

// The signer check handed to the update check: the pin of this build.
std::expected<void, std::string> signer_check(const std::filesystem::path& path);

// Runs the check with `inputs` (signer_check is filled in when empty) and
// posts its outcome once; a failed post is dropped.
void launcher_download_thread(zav_launcher::LauncherUpdateInputs inputs,
                              const std::function<bool(LauncherDownloadResult)>& post,
                              const zav_launcher::LauncherUpdateOptions& options = {});

}  // namespace zav_launcher_ui
