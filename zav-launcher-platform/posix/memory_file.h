#pragma once
// A file that lives only in memory, holding bytes this process carries (a
// module to load, a program to start).

#include <cstddef>
#include <span>

#include "zav-launcher-platform/sys_result.h"
#include "zav-launcher-platform/unique_fd.h"

namespace zav_launcher_platform {

// A new memory file named `name` (as /proc shows it) with `image` written in
// it; the descriptor is close-on-exec and open for writing.
SysResult<UniqueFd> memory_file(std::span<const std::byte> image, const char* name);

}  // namespace zav_launcher_platform
