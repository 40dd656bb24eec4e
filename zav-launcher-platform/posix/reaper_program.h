#pragma once
// The reaper's executable (posix/reaper/), carried by this layer.

#include <cstddef>
#include <span>

namespace zav_launcher_platform {

std::span<const std::byte> reaper_program();

}  // namespace zav_launcher_platform
