#pragma once

#include <filesystem>

#include "zav-launcher-platform/file.h"

namespace zav_launcher_platform {

// Creates `link_path` as a new hard link to `existing` (a link given as
// `existing` is linked itself, never followed). Fails when `link_path` exists.
SysResult<void> hard_link(const std::filesystem::path& existing,
                          const std::filesystem::path& link_path);

// True for the failures that mean "this volume cannot link these files" (another
// volume, a file system or kernel without link support, too many links), where
// a copy serves instead. The one list of them.
bool link_needs_copy(const std::error_code& error);

}  // namespace zav_launcher_platform
