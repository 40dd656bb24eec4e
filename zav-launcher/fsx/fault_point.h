#pragma once

#include <string_view>

namespace zav_launcher {

// Ends the process at once, with no clean-up of any kind, when the environment
// variable ZAV_FAULT equals `name` exactly (read anew on every call); otherwise
// returns. Placed directly after each step that leaves something durable.
void fault_point(std::string_view name);

// Writes "zav-launcher: fault {name}\n" to standard error under its lock.
void print_fault_line(std::string_view name);

// True when ZAV_FAULT equals `name` exactly. The free-space check uses it for
// "disk-full", the one point that does not stop the process.
bool fault_armed(std::string_view name);

}  // namespace zav_launcher
