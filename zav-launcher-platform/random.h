#pragma once
// Random bytes from the system's generator.

#include <cstddef>
#include <span>

#include "zav-launcher-platform/file.h"

namespace zav_launcher_platform {

// Fills the buffer, waiting for the generator to be seeded if it is not yet.
SysResult<void> system_random(std::span<std::byte> buffer);

}  // namespace zav_launcher_platform
