/*
 * Shows one desktop notification, first registering the launcher's identity if the caller's flag
 * says that has not worked yet.
 */
#include "zav-launcher-ui/desktop/notifications.h"

#include <cstdio>

namespace zav_launcher_ui {

void notify(NotificationPort* port, bool allowed, const std::filesystem::path& data_folder,
            bool& identity_ready, const std::string& title, const std::string& body) {
  if (!allowed || port == nullptr) return;
  if (!identity_ready) {
    // Without a folder nothing is registered or shown, and the flag stays false for the next call.
    if (data_folder.empty()) return;
    if (auto registered = port->register_identity(data_folder); !registered) {
      std::fprintf(stderr, "notifications: %s\n", registered.error().c_str());
      return;
    }
    identity_ready = true;
  }
  if (auto shown = port->show(title, body); !shown) {
    std::fprintf(stderr, "notification: %s\n", shown.error().c_str());
  }
}

}  // namespace zav_launcher_ui
