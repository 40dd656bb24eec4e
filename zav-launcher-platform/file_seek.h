#pragma once

#include <cstdint>

#include "zav-launcher-platform/file.h"

namespace zav_launcher_platform {

// Moves the file's read and write position to `offset` bytes from its start.
SysResult<void> seek_file(File& file, std::uint64_t offset);

}  // namespace zav_launcher_platform
