#pragma once

#include <filesystem>
#include <string>

#include "zav-launcher-ui/desktop/ports.h"

namespace zav_launcher_ui {

// A desktop notification, when the player allows them and the desktop has a
// service. The launcher's identity is registered in `data_folder` before the
// first one; `identity_ready` keeps a registration that worked, so a failed
// one is tried again with the next notification. Failures go to standard error.
void notify(NotificationPort* port, bool allowed, const std::filesystem::path& data_folder,
            bool& identity_ready, const std::string& title, const std::string& body);

}  // namespace zav_launcher_ui
