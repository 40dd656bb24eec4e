/*
 * Moves a file's position to an absolute offset from its start.
 */
#include "zav-launcher-platform/file_seek.h"

#include <unistd.h>

#include <cerrno>

#include "zav-launcher-platform/basics.h"

namespace zav_launcher_platform {

SysResult<void> seek_file(File& file, std::uint64_t offset) {
  // Anything above INT64_MAX would turn negative when cast to a 64-bit off_t.
  if (offset > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(std::error_code(EINVAL, std::system_category()));
  if (lseek(file.native_handle(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return std::unexpected(last_error());
  return {};
}

}  // namespace zav_launcher_platform
