/*
 * Publishes the launcher's progress as a signal on the shared session bus. No reply is awaited, so
 * success means the signal was sent, not that a desktop showed it.
 */
#include "zav-launcher-platform/taskbar.h"

#include <gio/gio.h>

#include <algorithm>

#include "zav-launcher-platform/gtk/session_bus.h"

namespace zav_launcher_platform {

std::expected<void, std::string> set_taskbar_progress(std::optional<std::uint64_t> percent) {
  const auto bus = shared_session_bus();
  if (!bus) return std::unexpected(bus.error());
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  // The percentage becomes a fraction, capped at 1.0: 41 gives 0.41 and 250 gives 1.0. Without a
  // percentage the value is 0.0 and progress-visible is false.
  const double value =
      percent ? static_cast<double>(std::min<std::uint64_t>(*percent, 100)) / 100.0 : 0.0;
  g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(value));
  g_variant_builder_add(&properties, "{sv}", "progress-visible",
                        g_variant_new_boolean(percent.has_value()));
  const std::string app(kLauncherEntryApp);
  const std::string path(kLauncherEntryPath);
  GError* error = nullptr;
  // The null destination makes this a broadcast. The builder is consumed by g_variant_new and the
  // floating result by the call, so neither is freed here.
  const bool sent = g_dbus_connection_emit_signal(
      *bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry", "Update",
      g_variant_new("(sa{sv})", app.c_str(), &properties), &error);
  if (!sent) {
    std::string text = error ? error->message : "the signal could not be sent";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  // Sent when this returns: a launcher that quits right after a change has
  // still told the desktop.
  g_dbus_connection_flush_sync(*bus, nullptr, nullptr);
  return {};
}

}  // namespace zav_launcher_platform
