/*
 * Passes volume figures from the platform layer on as a DiskSpace or an IoError, with a second
 * entry point that an armed fault can override.
 */
#include "zav-launcher/fsx/disk_space.h"

#include "zav-launcher-platform/free_space.h"
#include "zav-launcher/fsx/fault_point.h"

namespace zav_launcher {

IoResult<DiskSpace> disk_space(const std::filesystem::path& path) {
  auto space = zav_launcher_platform::volume_space(path);
  if (!space) return std::unexpected(IoError::from(space.error()));
  return DiskSpace{space->free_bytes, space->available_bytes, space->volume_bytes,
                   space->cluster_bytes};
}

IoResult<std::uint64_t> checked_available_bytes(const std::filesystem::path& path) {
  // Tested before the path is looked at, so the zero comes back even for a path that could not be
  // measured.
  if (fault_armed("disk-full")) {
    print_fault_line("disk-full");
    return 0;
  }
  auto space = disk_space(path);
  if (!space) return std::unexpected(std::move(space.error()));
  return space->available_bytes;
}

}  // namespace zav_launcher
