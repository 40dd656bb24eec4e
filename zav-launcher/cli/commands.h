#pragma once
// The six core commands as run_cli calls them. Each adds its own keys to the
// result object; run_cli adds the common keys and prints the result line.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/cli/flags.h"
#include "zav-launcher/core/result_object.h"

namespace zav_launcher {

// `root` exists; no lock is held (play takes its own).
std::expected<void, CoreError> play(const std::filesystem::path& root, bool launch_check,
                                    std::uint64_t seconds, ResultObject& result);

// `root` exists; run_cli holds launcher.lock exclusively.
std::expected<void, CoreError> update(const std::filesystem::path& root, const RunOptions& options,
                                      ResultObject& result);

// `root` exists; run_cli holds launcher.lock exclusively.
std::expected<void, CoreError> repair(const std::filesystem::path& root, const RepairArgs& args,
                                      ResultObject& result);

// `root` need not exist; no lock, nothing written.
std::expected<void, CoreError> status(const std::filesystem::path& root, ResultObject& result);
// The same with "now" given in whole Unix seconds.
std::expected<void, CoreError> status_at(const std::filesystem::path& root, std::uint64_t now,
                                         ResultObject& result);

// `root` need not exist; install takes launcher.lock itself.
std::expected<void, CoreError> install(const std::filesystem::path& root, const InstallArgs& args,
                                       const RunOptions& options, ResultObject& result);

// `root` exists; run_cli holds launcher.lock exclusively.
std::expected<void, CoreError> rollback(const std::filesystem::path& root,
                                        const std::optional<std::string>& to, ResultObject& result);

}  // namespace zav_launcher
