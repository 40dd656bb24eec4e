// The process's session-bus connection, shared by the desktop services.
#pragma once

#include <gio/gio.h>

#include <expected>
#include <string>

namespace zav_launcher_platform {

// The shared session bus, held for the rest of the process once reached (a
// failure is not kept: the next call tries again). Borrowed: the caller does
// not release it. A connection whose last reference goes is torn down on
// GDBus's own thread, and a g_bus_get racing that teardown can be handed the
// dying connection (the tray's indicator once got one that was no longer a
// connection, and never showed).
std::expected<GDBusConnection*, std::string> shared_session_bus();

}  // namespace zav_launcher_platform
