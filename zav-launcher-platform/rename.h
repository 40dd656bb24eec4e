#pragma once

#include <filesystem>
#include <system_error>

#include "zav-launcher-platform/file.h"

namespace zav_launcher_platform {

// Renames `from` to `to`, replacing an existing `to`.
SysResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The failures a retried rename waits out: another process holding the file
// (sharing violation) or the access being refused for now.
enum class RenameFailure { kSharingViolation, kAccessDenied, kOther };
RenameFailure classify_rename_error(const std::error_code& error);

}  // namespace zav_launcher_platform
