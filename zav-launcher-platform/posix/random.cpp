/*
 * Fills a buffer with random bytes from the kernel. getrandom may deliver fewer than asked, so
 * each pass moves on past those received until none are left to fill.
 */
#include "zav-launcher-platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/posix/repeat_interrupted.h"

namespace zav_launcher_platform {

SysResult<void> system_random(std::span<std::byte> buffer) {
  while (!buffer.empty()) {
    const ssize_t n =
        repeat_interrupted([&] { return ::getrandom(buffer.data(), buffer.size(), 0); });
    if (n < 0) return std::unexpected(last_error());
    buffer = buffer.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace zav_launcher_platform
