#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "zav-launcher/cli/flags.h"
#include "zav-launcher/core/core_error.h"
#include "zav-launcher/fsx/root_fs.h"

namespace zav_launcher {

// Runs one core command: arguments[0] names it, the rest are its flags. Prints
// the command's protocol lines and last exactly one result line on standard
// output; returns the process exit code (0, or the failure class's code).
// Never fails. `held_root` is the root its --root names as the caller opened
// it (the worker's check): the command works in that handle instead of
// opening the root again.
int run_cli(std::span<const std::string> arguments, std::optional<RootFs> held_root = std::nullopt);

// The flags of one command line (arguments[0] names the command) as run_cli
// reads them, or the usage error it would report. The worker's argument check
// judges exactly these values.
std::expected<ParsedFlags, CoreError> parse_command_flags(std::span<const std::string> arguments);

}  // namespace zav_launcher
