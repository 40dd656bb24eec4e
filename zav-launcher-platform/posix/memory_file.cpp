/*
 * Creates an anonymous file in memory and fills it with the given bytes. The caller owns the
 * returned descriptor; if creating or writing fails, it gets the system's error and no descriptor.
 */
#include "zav-launcher-platform/posix/memory_file.h"

#include <sys/mman.h>

#include <string_view>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/fd_io.h"

namespace zav_launcher_platform {

SysResult<UniqueFd> memory_file(std::span<const std::byte> image, const char* name) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_error());
  if (auto written = write_all(
          fd.get(), std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
      !written) {
    return std::unexpected(written.error());
  }
  return fd;
}

}  // namespace zav_launcher_platform
