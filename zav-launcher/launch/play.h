#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/core/result_object.h"

namespace zav_launcher {

// `root` exists; no lock is held (play takes its own).
std::expected<void, CoreError> play(const std::filesystem::path& root, bool launch_check,
                                    std::uint64_t seconds, ResultObject& result);

}  // namespace zav_launcher
