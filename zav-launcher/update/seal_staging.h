#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "zav-launcher/core/core_error.h"
#include "zav-release/records.h"

namespace zav_launcher {

// Turns a fully transferred staging/<id> into the sealed release versions/<id>:
// the folder must hold exactly the manifest's files (anything else discards
// it), every file is flushed and made read-only, the client's entry file keeps
// its execute bits, and the folder moves into versions/. Fault point "sealed".
std::expected<void, CoreError> seal_staging(const std::filesystem::path& root,
                                            std::string_view release_id,
                                            std::span<const zav_release::FileEntry> files,
                                            std::string_view entry);

}  // namespace zav_launcher
