#pragma once
// The page's side of the launcher's self-update: the notice of what the
// start-up step did, and the thread that runs one update check.

#include <nlohmann/json.hpp>

#include "zav-launcher/selfupdate/startup_swap.h"

namespace zav_launcher_ui {

// The "launcher_notice" event's object (its "type" is added when it is sent):
// kind and version, and for a roll-back or a notice of a staged launcher that
// was not applied also reason and retry.
nlohmann::json build_launcher_notice(const zav_launcher::LauncherNotice& notice);

}  // namespace zav_launcher_ui
