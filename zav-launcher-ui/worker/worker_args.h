#pragma once
// The guard in front of every worker: anybody can start the executable with
// --worker, so the production launcher keeps the core to its packaged
// distribution before any core code runs.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/fsx/root_fs.h"

namespace zav_launcher_ui {

inline constexpr std::string_view kDevelopmentOverrideText =
    "Development trust overrides are not supported by the production launcher.";

// The root the worker's command names, as the check opened it (none for
// status and install, which the check does not open), when the worker may
// run; else the refusal: class usage, except that the root's and the state's
// own errors keep their class, so a broken state.json reads the same to every
// command. The command works in that root (run_cli's held root), so the
// root is opened once. `arguments` are those after --worker (the action
// first); `executable` is the running launcher's path, beside which
// distribution.json must lie.
std::expected<std::optional<zav_launcher::RootFs>, zav_launcher::CoreError> check_worker_args(
    std::span<const std::string> arguments,
    const std::expected<std::filesystem::path, std::error_code>& executable);

// The same, for this process's own executable.
std::expected<std::optional<zav_launcher::RootFs>, zav_launcher::CoreError> check_worker_args(
    std::span<const std::string> arguments);

}  // namespace zav_launcher_ui
