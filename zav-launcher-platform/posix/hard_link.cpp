/*
 * Gives an existing file a second name, and tells from an error whether a copy has to stand in for
 * the link.
 */
#include "zav-launcher-platform/hard_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "zav-launcher-platform/basics.h"

namespace zav_launcher_platform {

SysResult<void> hard_link(const std::filesystem::path& existing,
                          const std::filesystem::path& link_path) {
  // With flags 0 a symbolic link at the existing path is linked itself, not its target.
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, link_path.c_str(), 0) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

bool link_needs_copy(const std::error_code& error) {
  if (error.category() != std::system_category()) return false;
  switch (error.value()) {
    case EXDEV:
    case EPERM:
    case EMLINK:
    case ENOTSUP:
    case ENOSYS:
      return true;
    default:
      return false;
  }
}

}  // namespace zav_launcher_platform
