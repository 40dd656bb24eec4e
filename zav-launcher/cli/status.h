#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/core/result_object.h"

namespace zav_launcher {

// `root` need not exist; no lock, nothing written.
std::expected<void, CoreError> status(const std::filesystem::path& root, ResultObject& result);
// The same with "now" given in whole Unix seconds.
std::expected<void, CoreError> status_at(const std::filesystem::path& root, std::uint64_t now,
                                         ResultObject& result);

}  // namespace zav_launcher
