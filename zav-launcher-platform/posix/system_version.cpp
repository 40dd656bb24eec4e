/*
 * Asks uname for the kernel's release string and gives none when the call fails.
 */
#include "zav-launcher-platform/system_version.h"

#include <sys/utsname.h>

namespace zav_launcher_platform {

std::optional<std::string> kernel_release() {
  struct utsname names;
  if (::uname(&names) != 0) return std::nullopt;
  return std::string(names.release);
}

}  // namespace zav_launcher_platform
