/*
 * Measures the volume a path lies on, or would lie on once created: while statvfs reports ENOENT
 * the probe climbs to its parent, so /data/new/sub is answered by /data when new does not exist
 * yet.
 */
#include "zav-launcher-platform/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "zav-launcher-platform/basics.h"
#include "zav-portable/saturating.h"

namespace zav_launcher_platform {

SysResult<VolumeSpace> volume_space(const std::filesystem::path& path) {
  std::filesystem::path probe = path.empty() ? std::filesystem::path(".") : path;
  struct statvfs vfs;
  for (;;) {
    if (::statvfs(probe.c_str(), &vfs) == 0) break;
    const int error = errno;
    const std::filesystem::path parent = probe.parent_path();
    // The root is its own parent; without that comparison the loop would never end.
    if (error != ENOENT || parent.empty() || parent == probe) {
      return std::unexpected(os_error(error));
    }
    probe = parent;
  }
  VolumeSpace space;
  space.cluster_bytes = vfs.f_frsize;
  // Block counts are in units of f_frsize. f_bfree includes blocks reserved for privileged
  // processes, f_bavail does not.
  space.free_bytes = zav_portable::saturating_mul(vfs.f_bfree, vfs.f_frsize);
  space.available_bytes = zav_portable::saturating_mul(vfs.f_bavail, vfs.f_frsize);
  space.volume_bytes = zav_portable::saturating_mul(vfs.f_blocks, vfs.f_frsize);
  return space;
}

}  // namespace zav_launcher_platform
