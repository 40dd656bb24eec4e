/*
 * Connects to the session bus synchronously on first use and keeps the reference in a
 * function-local static, which later calls return at once.
 */
#include "zav-launcher-platform/gtk/session_bus.h"

namespace zav_launcher_platform {

std::expected<GDBusConnection*, std::string> shared_session_bus() {
  static GDBusConnection* held = nullptr;
  if (held) return held;
  GError* error = nullptr;
  held = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!held) {
    std::string text = error ? error->message : "no session bus";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  return held;
}

}  // namespace zav_launcher_platform
