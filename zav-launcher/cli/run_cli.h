#pragma once

#include <span>
#include <string>

namespace zav_launcher {

// Runs one core command: arguments[0] names it, the rest are its flags. Prints
// the command's protocol lines and last exactly one result line on standard
// output; returns the process exit code (0, or the failure class's code).
// Never fails.
int run_cli(std::span<const std::string> arguments);

}  // namespace zav_launcher
