#include "zav-launcher/fsx/disk_space.h"

#include "zav-launcher-platform/free_space.h"

namespace zav_launcher {

IoResult<DiskSpace> disk_space(const std::filesystem::path& path) {
  auto space = zav_launcher_platform::volume_space(path);
  if (!space) return std::unexpected(IoError::from(space.error()));
  return DiskSpace{space->free_bytes, space->available_bytes, space->volume_bytes,
                   space->cluster_bytes};
}

}  // namespace zav_launcher
