#include "zav-launcher-platform/socket_send_queue.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace zav_launcher_platform {

std::optional<std::uint64_t> unacknowledged_send_bytes(NativeSocket socket) {
  if (socket < 0 || socket > INT32_MAX) return std::nullopt;
  // SIOCOUTQ counts both the unsent and the sent but unacknowledged bytes.
  int queued = 0;
  if (::ioctl(static_cast<int>(socket), SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::uint64_t>(queued);
}

}  // namespace zav_launcher_platform
