#pragma once

#include <cstdint>
#include <filesystem>

#include "zav-launcher-platform/file.h"

namespace zav_launcher_platform {

struct VolumeSpace {
  std::uint64_t free_bytes = 0;       // all free space
  std::uint64_t available_bytes = 0;  // free space this user may use
  std::uint64_t volume_bytes = 0;     // size of the volume, saturated at the 64-bit maximum
  std::uint64_t cluster_bytes = 0;    // allocation unit
};

// Measures the volume holding `path`; a path that does not exist yet is
// measured at its nearest existing ancestor.
SysResult<VolumeSpace> volume_space(const std::filesystem::path& path);

}  // namespace zav_launcher_platform
