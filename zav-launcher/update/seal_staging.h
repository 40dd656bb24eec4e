#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-release/records.h"

namespace zav_launcher {

// Turns a fully transferred staging/<id> into the sealed release versions/<id>:
// the folder must hold exactly the manifest's files (anything else discards
// it), every file is flushed and made read-only, the client's entry file keeps
// its execute bits, and the folder moves into versions/. Fault point "sealed".
std::expected<void, CoreError> seal_staging(const RootFs& in, std::string_view release_id,
                                            std::span<const zav_release::FileEntry> files,
                                            std::string_view entry);

// Puts a release that a killed run moved into versions/ on the device before
// the state calls it complete: its files (flushed and marked, those marked
// already skipped), its folders, and the versions/ and staging/ entries.
std::expected<void, CoreError> flush_moved_release(const RootFs& in, std::string_view release_id);

}  // namespace zav_launcher
